/*
 * Builds the ordered JSON that carries originals data to the page, and answers the review command
 * by reading the job's registry from disk instead of the runtime copy. The event and the command
 * go through one serializer, so a store has the same shape in both.
 */
#include "originals/payloads.h"

#include "core/command.h"
#include "base/utf8.h"
#include "jobfiles/originals_store.h"

namespace vl {

nlohmann::ordered_json needs_proxies_payload(const std::vector<SkippedFile>& needs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& n : needs) list.push_back({{"file", n.file}, {"folder", n.folder}, {"format", n.format}});
  return list;
}

nlohmann::ordered_json originals_state_payload(const OriginalsPassResult& result) {
  nlohmann::ordered_json notices = nlohmann::ordered_json::array();
  for (const auto& n : result.notices) notices.push_back(n);
  // The folder is a byte path, and JSON text has to be valid UTF-8, so undecodable bytes are
  // replaced here.
  return nlohmann::ordered_json{{"outputDir", utf8_lossy(result.output_dir)},
                                {"store", serialize_originals_review(result.store)},
                                {"needs", needs_proxies_payload(result.needs)},
                                {"notices", std::move(notices)}};
}

nlohmann::ordered_json serialize_originals_review(const OriginalsStore& store) { return originals_store_object(store); }

Outcome originals_review(App&, const CallArgs& args) {
  auto store = read_originals_registry(args.text("outputDir"));
  if (!store) return Outcome::fail(store.error());
  return Outcome::value_of(serialize_originals_review(*store));
}

}  // namespace vl
