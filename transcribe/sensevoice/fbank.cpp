/*
 * Builds a filter-bank object from a configuration it takes over by move.
 */
#include "sensevoice/fbank.hpp"

#include <utility>

namespace transcribe::sensevoice {

std::unique_ptr<Fbank> make_fbank(FbankConfig config) { return std::make_unique<Fbank>(std::move(config)); }

}  // namespace transcribe::sensevoice
