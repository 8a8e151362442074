// Every record the host decodes from outside text, chosen by the first input byte: the
// text path (reading while it decodes), the value path (from a parsed tree), and the
// encoder on whatever decoded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/records/capabilities.hpp"
#include "core/records/capability_state.hpp"
#include "core/records/codec.hpp"
#include "core/records/config_sync.hpp"
#include "core/records/imports.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/messages.hpp"
#include "core/records/project_groups.hpp"
#include "core/records/projects.hpp"
#include "core/records/provider_order.hpp"
#include "core/records/providers.hpp"
#include "core/records/review.hpp"
#include "core/records/sessions.hpp"
#include "core/records/transcript.hpp"
#include "core/records/transcript_identity.hpp"
#include "core/records/turn_queue.hpp"
#include "core/records/window.hpp"

namespace {

namespace r = host::records;

// Records that are only ever read (the transcript identities) have no encoder.
template <typename T, bool kEncodes = true>
void decode(std::string_view text) {
  // Decoded straight from the text, apart from the tree below, so both ways into a record type see
  // the same bytes.
  auto from_text = r::decode_text<T>(text);
  auto tree = r::parse_json(text);
  // Text that the tree parser refuses ends here, so the encoder runs only on inputs that parsed as
  // JSON, whatever from_text holds.
  if (!tree) return;
  auto from_value = r::decode_value<T>(*tree);
  // It has to be a compile-time branch: for a record marked false the encode calls are never
  // instantiated, while a plain `if` would still need an encoder for it to compile.
  if constexpr (kEncodes) {
    if (from_text) (void)r::encode(*from_text);
    // Each result is encoded on its own, because one path may accept a record that the other
    // refuses. The encoded output is dropped.
    if (from_value) (void)r::encode(*from_value);
  }
}

using Decoder = void (*)(std::string_view);

// The order is part of what a saved input means, since the first byte modulo the table size picks
// the entry. With 62 entries, byte 65 gives 65 % 62 = 3, McpConfig. Adding, removing or moving an
// entry sends existing corpus inputs to other records, and beyond 256 entries the last ones could
// not be reached by one byte.
constexpr std::array kDecoders = std::to_array<Decoder>({
    decode<r::McpServerInput>,
    decode<r::UserSkillInput>,
    decode<r::UserSubagentInput>,
    decode<r::McpConfig>,
    decode<r::McpServer>,
    decode<r::UserSkill>,
    decode<r::StateFile>,
    decode<r::GroupStateFile>,
    decode<r::StateKey>,
    decode<r::CapabilityIdentity>,
    decode<r::ActivationScope>,
    decode<r::KdfParameters>,
    decode<r::VaultHeader>,
    decode<r::S3Connection>,
    decode<r::ConflictResolution>,
    decode<r::ConnectionCredentials>,
    decode<r::Schedule>,
    decode<r::JobBeginInput>,
    decode<r::JobFinishInput>,
    decode<r::JobItemInput>,
    decode<r::MemoryDocumentInput>,
    decode<r::MemoryUndoInput>,
    decode<r::PluginMessageInput>,
    decode<r::SuggestionCandidate>,
    decode<r::MemorySuggestionInput>,
    decode<r::SkillMention>,
    decode<r::MessageAttachment>,
    decode<r::MessageUsage>,
    decode<r::UiMessage>,
    decode<r::ProjectGroupRoot>,
    decode<r::RemoteProjectHost>,
    decode<r::ProjectGroupRecord>,
    decode<r::ProjectRecord>,
    decode<r::MemoryEntry>,
    decode<r::ProjectMemory>,
    decode<r::ProjectGroupContext>,
    decode<r::ProviderReorderInput>,
    decode<r::ModelBinding>,
    decode<r::ProviderCreateInput>,
    decode<r::EnsurePresetInput>,
    decode<r::ProviderUpdateInput>,
    decode<r::DiscoveredModelInput>,
    decode<r::CacheModelsParams>,
    decode<r::PermissionRequest>,
    decode<r::DiffLine>,
    decode<r::DiffHunk>,
    decode<r::SnapshotSummary>,
    decode<r::RollbackResult>,
    decode<r::SessionSummary>,
    decode<r::VoiceOrigin>,
    decode<r::QueuedTurnInput>,
    decode<r::ToolsExecuteParams>,
    decode<r::MessageRecord>,
    decode<r::CompactionRecord>,
    decode<r::RevisionRecord>,
    decode<r::LiveRevisionRecord>,
    decode<r::InflightRecord>,
    decode<r::Identity, false>,
    decode<r::CallIdentity, false>,
    decode<r::ToolIdentity, false>,
    decode<r::QueuedTurnEntry>,
    decode<r::SetNativeCornerPreferenceParams>,
});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no decoder to pick, and `size - 1` would wrap round.
  if (size == 0) return 0;
  // An input of one byte still runs its decoder, on empty text.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kDecoders[data[0] % kDecoders.size()](text);
  return 0;
}
