#pragma once
// Extracting walks over a map with text keys: each pull removes and hands out the next entry
// (in key order) whose key is not kept, and leaves kept entries in place. Keys compare whole
// and byte for byte. An abandoned walk leaves the later entries where they are.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace host::config_sync::domains {

inline constexpr std::array<std::string_view, 23> kPortablePreferenceKeys{
    "theme", "speech", "language", "fontScale", "fontFamily", "enterToSend", "defaultMode", "keybindings",
    "defaultModelId", "linkOpenTarget", "imageGeneration", "defaultProviderId", "thinkingDisplayMode",
    "largePasteThreshold", "contextUsageDisplay", "chatContentMaxWidth", "infiniteProviderRetry",
    "imageGenerationModels", "promptEnhancementModelId", "promptEnhancementProviderId",
    "promptEnhancementUserTemplate", "promptEnhancementThinkingLevel", "promptEnhancementCustomTemplate"};

inline constexpr std::array<std::string_view, 8> kPluginIntentKeys{
    "id", "name", "source", "author", "version", "autoUpdate", "description", "marketplace"};

// The walk over a map of type Map (std::map or a JSON object's member map).
template <typename Map>
class ExtractWalk {
 public:
  using Entry = std::pair<std::string, typename Map::mapped_type>;
  ExtractWalk(Map& map, std::function<bool(std::string_view)> keep)
      : map_(map), keep_(std::move(keep)), at_(map.begin()) {}

  std::optional<Entry> next() {
    while (at_ != map_.end()) {
      if (keep_(at_->first)) {
        ++at_;
        continue;
      }
      Entry out{at_->first, std::move(at_->second)};
      at_ = map_.erase(at_);
      return out;
    }
    return std::nullopt;
  }

  // Pulls the walk to its end, discarding what it hands out.
  void drain() {
    while (next()) {
    }
  }

 private:
  Map& map_;
  std::function<bool(std::string_view)> keep_;
  typename Map::iterator at_;
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view key) {
  for (auto name : names)
    if (name == key) return true;
  return false;
}

}  // namespace host::config_sync::domains
