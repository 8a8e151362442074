class ConvertError(Exception):
    """Bad input, told to the user in one line; nothing is written."""
