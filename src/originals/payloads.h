#pragma once
// The originals JSON the page reads: the needs-proxies list, the originals-state event and the
// originals review.
#include <vector>

#include <nlohmann/json.hpp>

#include "mediatools/collect.h"
#include "originals/batch_pass.h"
#include "core/originals_types.h"

namespace vl {

struct App;
struct CallArgs;
struct Outcome;

// [{file, folder, format}, …] in list order: the needs-proxies event.
nlohmann::ordered_json needs_proxies_payload(const std::vector<SkippedFile>& needs);

// {outputDir, store, needs, notices}: the originals-state event.
nlohmann::ordered_json originals_state_payload(const OriginalsPassResult& result);

// The store object: version, originals, links, reviews, proxySets, searchNotes, manualFolders
// (the store's own object form).
nlohmann::ordered_json serialize_originals_review(const OriginalsStore& store);

// The command {outputDir} → the job's store object as read from data/originals.json.
Outcome originals_review(App& app, const CallArgs& args);

}  // namespace vl
