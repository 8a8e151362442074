/*
 * Resets the variant, backend name, capabilities and languages before laying the file's own values
 * over them; if the capability flags cannot be read, it returns at once with the language metadata
 * unread.
 */
#include "core/load_model.hpp"

#include "core/gguf_read.hpp"

namespace transcribe {

transcribe_status read_model_header(transcribe_model& m, const ModelFile& file, const char* fallback,
                                    void (*defaults)(transcribe_model&)) {
  m.variant = file.variant.empty() ? fallback : file.variant;
  m.backend_name.clear();
  defaults(m);
  m.set_languages({});
  if (transcribe_status st = gguf::read_capability_flags(file.gguf.get(), m.capabilities); st != TRANSCRIBE_STATUS_OK)
    return st;
  return gguf::read_language_metadata(file.gguf.get(), m);
}

}  // namespace transcribe
