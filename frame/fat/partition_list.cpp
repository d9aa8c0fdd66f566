// What a partition table lists, before it is judged (see partition_list.h).
#include "partition_list.h"

#include <algorithm>

namespace dos_layer {

void judge_partitions(partition_list& list, std::uint64_t disk_sectors) {
  struct item {
    sector_span span;
    listed_partition* partition;  // nullptr for a table
    bool overlaps = false;
  };
  std::vector<item> items;
  items.reserve(list.partitions.size() + list.tables.size());
  for (listed_partition& p : list.partitions) {
    const sector_span s = p.place;
    if (s.empty() || s.first < p.room.first || s.end > p.room.end ||
        s.end > disk_sectors) {
      p.damaged = true;
      continue;
    }
    items.push_back({s, &p});
  }
  for (const sector_span& t : list.tables) {
    if (!t.empty()) items.push_back({t, nullptr});
  }
  std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
    return a.span.first < b.span.first;
  });
  // In start order, an item overlaps an earlier one exactly when it starts
  // before the furthest end seen so far, and a later one exactly when the
  // next item starts before its own end.
  std::uint64_t furthest = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0 && items[i].span.first < furthest) items[i].overlaps = true;
    if (i + 1 < items.size() && items[i + 1].span.first < items[i].span.end)
      items[i].overlaps = true;
    furthest = std::max(furthest, items[i].span.end);
  }
  for (const item& it : items) {
    if (it.overlaps && it.partition != nullptr) it.partition->damaged = true;
  }
}

}  // namespace dos_layer
