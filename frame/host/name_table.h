// The names of one directory, both ways: host name <-> DOS name, in one
// array of slots with an index for each way.  The indexes are built on the
// first look-up: the names of a directory that is only listed (a walk over
// a whole drive) cost their slots and their bytes, nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host_dir_reader.h"
#include "host_names.h"
#include "slot_index.h"

namespace dos_layer::host {

class name_table {
  // The keys of the two indexes.
  struct dos_key {
    const name_table* t;
    std::string_view operator()(std::uint32_t i) const {
      return t->slots_[i].dos.view();
    }
  };
  struct host_key {
    const name_table* t;
    std::string_view operator()(std::uint32_t i) const {
      return t->host(t->slots_[i]);
    }
  };

 public:
  struct slot {
    // 20 bytes: a drive walked whole keeps one of these for every name.
    std::uint32_t host_at = 0;         // in the arena, NUL-terminated
    std::uint16_t host_size : 15 = 0;  // a host name has at most 255 bytes
    std::uint16_t live : 1 = 0;
    short_name dos;
    kind k = kind::file;
  };

  std::size_t size() const { return live_; }

  // Room for n names whose host names take arena_bytes with their NULs.
  void reserve(std::size_t n, std::size_t arena_bytes = 0) {
    slots_.reserve(n);
    arena_.reserve(arena_bytes);
    if (indexed_ && (n + 1) * 2 > by_dos_.capacity()) rehash(n);
  }

  const slot* by_dos(std::string_view dos) const {
    index();
    std::size_t at = by_dos_.find(dos, dos_key{this});
    return at == slot_index::none ? nullptr : &slots_[by_dos_.slot_at(at)];
  }
  const slot* by_host(std::string_view host) const {
    index();
    std::size_t at = by_host_.find(host, host_key{this});
    return at == slot_index::none ? nullptr : &slots_[by_host_.slot_at(at)];
  }
  std::string_view host(const slot& s) const {
    return std::string_view(arena_.data() + s.host_at, s.host_size);
  }

  template <typename F>
  void for_each(F f) const {
    for (const slot& s : slots_)
      if (s.live) f(host(s), s);
  }

  // Both names must be free.
  void insert(std::string_view host, std::string_view dos, kind k) {
    if (indexed_ && (by_dos_.used() + 1) * 2 > by_dos_.capacity())
      rehash(live_ + 1);
    slot s;
    s.host_at = static_cast<std::uint32_t>(arena_.size());
    s.host_size = static_cast<std::uint16_t>(host.size());
    s.dos.assign(dos);
    s.k = k;
    s.live = 1;
    arena_.append(host);
    arena_.push_back('\0');
    slots_.push_back(s);
    if (indexed_) place(static_cast<std::uint32_t>(slots_.size() - 1));
    ++live_;
  }

  void erase_dos(std::string_view dos) {
    index();
    std::size_t at = by_dos_.find(dos, dos_key{this});
    if (at == slot_index::none) return;
    std::uint32_t index = by_dos_.slot_at(at);
    std::size_t host_at = by_host_.find(host(slots_[index]), host_key{this});
    by_dos_.remove(at);
    if (host_at != slot_index::none) by_host_.remove(host_at);
    slots_[index].live = 0;
    --live_;
  }

 private:
  void index() const {
    if (!indexed_) rehash(live_);
  }
  void place(std::uint32_t index) const {
    by_dos_.put(slots_[index].dos.view(), index);
    by_host_.put(host(slots_[index]), index);
  }
  void rehash(std::size_t n) const {
    by_dos_.reset(n);
    by_host_.reset(n);
    indexed_ = true;
    for (std::uint32_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].live) place(i);
  }

  std::vector<slot> slots_;
  std::string arena_;
  // Built by the first look-up, kept up by every change after it.
  mutable slot_index by_dos_;
  mutable slot_index by_host_;
  mutable bool indexed_ = false;
  std::size_t live_ = 0;
};

}  // namespace dos_layer::host
