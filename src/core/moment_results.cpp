/*
 * Holds moment results in session order beside two indexes of row positions; replacing the whole
 * list rebuilds both, while an upsert touches at most its own entries.
 */
#include "core/moment_results.h"

#include <functional>

namespace vl {

size_t MomentResultList::KeyHash::operator()(const Key& key) const {
  size_t hash = std::hash<std::string>{}(key.file);
  return hash ^ (std::hash<std::string>{}(key.moment) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2));
}

MomentResultList::MomentResultList(std::vector<MomentResult> rows) : rows_(std::move(rows)) { reindex(); }

MomentResultList& MomentResultList::operator=(std::vector<MomentResult> rows) {
  rows_ = std::move(rows);
  reindex();
  return *this;
}

// Call in ascending position order: first_of_file stops scanning a file's positions at the first
// one not below its best.
void MomentResultList::index_row(size_t position) {
  const MomentResult& row = rows_[position];
  by_key_.try_emplace(Key{row.file, row.moment}, position);  // the first row of a key wins
  by_file_[row.file].push_back(position);
}

void MomentResultList::reindex() {
  by_key_.clear();
  by_file_.clear();
  by_key_.reserve(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) index_row(i);
}

void MomentResultList::upsert(MomentResult row) {
  auto it = by_key_.find(Key{row.file, row.moment});
  // The new row has the same file and moment, so both indexes stay right; with duplicates at 0 and
  // 2, only row 0 is replaced.
  if (it != by_key_.end()) {
    rows_[it->second] = std::move(row);
    return;
  }
  rows_.push_back(std::move(row));
  index_row(rows_.size() - 1);
}

// The pointer leads into rows_, so a later append, erase or reassignment can leave it dangling.
const MomentResult* MomentResultList::find(std::string_view file, std::string_view moment) const {
  auto it = by_key_.find(Key{std::string(file), std::string(moment)});
  return it == by_key_.end() ? nullptr : &rows_[it->second];
}

void MomentResultList::clear() {
  rows_.clear();
  by_key_.clear();
  by_file_.clear();
}

}  // namespace vl
