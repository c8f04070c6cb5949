#pragma once
// The export worker: one thread that plans and writes queued export requests, one at a time,
// and tells the page through `exports-state`.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/batch_settings.h"
#include "core/session_types.h"
#include "timeline/export_plan.h"
#include "core/exports_monitor.h"

namespace vl {

struct RuntimeState;

// Held by the worker for the whole plan and write of one request, and by a project move.
std::mutex& export_write_lock();

// Puts the request in the pending slot (a request still pending there is dropped), starts the
// worker on first use and sends {"state": "writing", "root"}. The caller holds
// export_queue_lock() around next_exports_seq and this call. Never fails.
void queue_exports(const std::shared_ptr<RuntimeState>& state, const std::string& job_folder,
                   std::vector<MomentResult> rows, const BatchSettings& settings, uint64_t seq);

// A deep copy of the request.
ExportRequest snapshot_export_request(const ExportRequest& request);

// data/exports-written.json: {"seq":N} and a line feed (only when the job has a data folder).
Status bump_exports_written(const std::string& job_folder, uint64_t seq);

// One line in data/exports.log (only when the job has a data folder); failures are ignored.
void log_export_result(const std::string& job_folder, const ExportPlan& plan);

// The (file, moment) pairs' rows, in pair order: the first row of each pair, an empty label
// read as "A"; pairs without a row are skipped.
std::vector<MomentResult> export_request_rows(const std::vector<MomentResult>& rows,
                                              const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vl
