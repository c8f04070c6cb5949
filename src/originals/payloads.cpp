#include "originals/payloads.h"

#include "app/command.h"
#include "originals/originals_store.h"

namespace vl {

nlohmann::ordered_json match_row_object(const MatchRow& row) {
  using nlohmann::ordered_json;
  return ordered_json{{"analysedPath", row.analysed_path},
                      {"originalPath", row.original_path ? ordered_json(*row.original_path) : ordered_json(nullptr)},
                      {"matchedBy", row.matched_by},
                      {"confidence", row.confidence},
                      {"candidates", row.candidates},
                      {"sidecarPresent", row.sidecar_present},
                      {"reviewed", row.reviewed},
                      {"searchScope", row.search_scope}};
}

nlohmann::ordered_json serialize_originals_review(const OriginalsStore& store) { return originals_store_object(store); }

Outcome originals_review(App&, const CallArgs& args) {
  auto store = read_originals_registry(args.text("outputDir"));
  if (!store) return Outcome::fail(store.error());
  return Outcome::value_of(serialize_originals_review(*store));
}

}  // namespace vl
