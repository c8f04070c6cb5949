#pragma once
// The originals JSON the page reads: match rows, the store object of the originals review, and
// the command that answers it.
#include <nlohmann/json.hpp>

#include "originals/originals_types.h"

namespace vl {

struct App;
struct CallArgs;
struct Outcome;

// {analysedPath, originalPath (or null), matchedBy, confidence, candidates, sidecarPresent,
// reviewed, searchScope}.
nlohmann::ordered_json match_row_object(const MatchRow& row);

// The store object: version, originals, links, reviews, proxySets, searchNotes, manualFolders.
nlohmann::ordered_json serialize_originals_review(const OriginalsStore& store);

// The command {outputDir} → the job's store object as read from data/originals.json.
Outcome originals_review(App& app, const CallArgs& args);

}  // namespace vl
