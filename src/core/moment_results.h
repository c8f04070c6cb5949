#pragma once
// The session's moment results in session order, with an index by (file, moment) and by file
// kept in step with the list: every change goes through this type, so the index cannot go stale.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/batch_types.h"
#include "core/session_types.h"

namespace vl {

class MomentResultList {
 public:
  MomentResultList() = default;
  MomentResultList(std::vector<MomentResult> rows);  // NOLINT: a plain list converts
  MomentResultList& operator=(std::vector<MomentResult> rows);

  const std::vector<MomentResult>& rows() const { return rows_; }
  std::vector<MomentResult>::const_iterator begin() const { return rows_.begin(); }
  std::vector<MomentResult>::const_iterator end() const { return rows_.end(); }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // Replaces the first row with the same file (byte for byte) and moment label, or appends.
  void upsert(MomentResult row);
  // The first row with exactly this file and moment label.
  const MomentResult* find(std::string_view file, std::string_view moment) const;
  // The first row, in session order, whose file names `path` by its components and for which
  // `pred(row)` holds; also looks among the rows of `other_path` (a second spelling, such as
  // the canonical path) when given.
  template <class Pred>
  const MomentResult* first_of_file(const std::string& path, const std::string* other_path, Pred pred) const;
  // Removes every row for which `pred(row)` holds; answers how many went.
  template <class Pred>
  size_t erase_if(Pred pred);
  // Calls `edit(row)` on each row in order; a row whose file or moment changed is re-indexed.
  template <class Edit>
  void edit_each(Edit edit);
  void clear();

 private:
  struct Key {
    std::string file;
    std::string moment;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  void reindex();
  void index_row(size_t position);

  std::vector<MomentResult> rows_;
  std::unordered_map<Key, size_t, KeyHash> by_key_;   // exact (file, moment) → first position
  PathMap<std::vector<size_t>> by_file_;              // file by components → positions, ascending
};

template <class Pred>
const MomentResult* MomentResultList::first_of_file(const std::string& path, const std::string* other_path,
                                                    Pred pred) const {
  size_t best = rows_.size();
  auto scan = [&](const std::string& key) {
    auto it = by_file_.find(key);
    if (it == by_file_.end()) return;
    for (size_t position : it->second) {
      if (position >= best) break;
      if (pred(rows_[position])) {
        best = position;
        break;
      }
    }
  };
  scan(path);
  if (other_path != nullptr) scan(*other_path);
  return best < rows_.size() ? &rows_[best] : nullptr;
}

template <class Pred>
size_t MomentResultList::erase_if(Pred pred) {
  size_t removed = std::erase_if(rows_, pred);
  if (removed > 0) reindex();
  return removed;
}

template <class Edit>
void MomentResultList::edit_each(Edit edit) {
  bool moved = false;
  for (MomentResult& row : rows_) {
    Key before{row.file, row.moment};
    edit(row);
    if (row.file != before.file || row.moment != before.moment) moved = true;
  }
  if (moved) reindex();
}

}  // namespace vl
