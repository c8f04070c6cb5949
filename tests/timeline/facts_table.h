#pragma once
// Media facts from a fixed table, for writers under test (a path not in the table has none).
#include <map>
#include <string>

#include "timeline/media_facts.h"

namespace vltest {

inline vl::MediaFactsProvider facts_table(std::map<std::string, vl::MediaFacts> facts) {
  return [facts = std::move(facts)](const std::string& path) {
    auto it = facts.find(path);
    return it == facts.end() ? vl::MediaFacts{} : it->second;
  };
}

}  // namespace vltest
