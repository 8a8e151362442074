"""python -m convert, run by scripts/get-model."""
import sys

from . import stops

stops.install()  # first: a stop while numpy and the hub's client load is a stop like any other

from .command import main  # noqa: E402

sys.exit(main())
