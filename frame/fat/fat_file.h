// One handle of an open file on a FAT disk.  The handles of one file share
// its node (size, first cluster, time); each keeps its own place in the
// chain so that sequential reads and writes never walk the chain from its
// start.
#pragma once

#include <memory>

#include "drive_backend.h"
#include "fat_volume.h"

namespace dos_layer::fat {

class fat_file : public open_file_impl {
 public:
  fat_file(std::shared_ptr<node> n, bool for_write);
  ~fat_file() override;

  int read(std::int64_t pos, void* buffer, std::uint32_t count,
           std::uint32_t& done) override;

  // A write past the end fills the gap with zeros first; a full disk stops
  // it short, with the entry brought up to date at once.
  int write(std::int64_t pos, const void* buffer, std::uint32_t count,
            std::uint32_t& done) override;

  int size(std::int64_t& bytes) override;

  // Past the end the file grows with zeros instead.
  int truncate(std::int64_t pos) override;

  // The time stays when the file is closed.
  int set_time(dos_time time) override;

  int get_time(dos_time& time) override;

  int commit() override;

  int close() override;

 private:
  int may_change();

  int finish(int result);

  // The cluster at place `index` of the chain.  0 when the chain ends
  // before it (with `grow`, when the disk is full).
  int cluster_at(std::uint32_t index, bool grow, std::uint32_t& c);

  void remember(std::uint32_t index, std::uint32_t cluster);

  // Moves len bytes between the file at pos and `in` (read) or `out`
  // (write; nullptr writes zeros), one disk access per contiguous run of
  // clusters.  A write stops short when the disk is full.
  int transfer(std::uint64_t pos, std::uint8_t* in, const std::uint8_t* out,
               std::uint64_t len, std::uint32_t& done);

  // Extends the file with zeros up to pos (as far as the disk allows).
  int fill_to(std::uint64_t pos);

  // Keeps the first `keep` clusters of the chain and frees the rest.
  int cut_chain(std::uint32_t keep);

  int commit_entry();
  int settle();

  std::shared_ptr<node> n_;
  bool for_write_;
  bool cursor_valid_ = false;
  std::uint32_t cursor_generation_ = 0;
  std::uint32_t cursor_index_ = 0;
  std::uint32_t cursor_cluster_ = 0;
};

}  // namespace dos_layer::fat
