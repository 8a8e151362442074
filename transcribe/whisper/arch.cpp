#include "whisper/arch.hpp"

#include "whisper/model.hpp"
#include "whisper/session.hpp"

namespace transcribe::whisper {

const ArchOps& arch_ops() {
    static const ArchOps ops{
        .name = "whisper",
        .load = &load,
        .session_init = &session_init,
        .run = &run,
        .run_batch = &whisper_run_batch,
        .accepts_ext_kind = &accepts_ext_kind,
        .validate_run_ext = &validate_run_ext,
    };
    return ops;
}

}  // namespace transcribe::whisper
