// The names of one directory, both ways: host name <-> DOS name, in one
// array of slots with an index for each way.  The indexes are built on the
// first look-up in a table of more than a few names (a small one is
// searched slot by slot): the names of a directory that is only listed (a
// walk over a whole drive) cost their slots and their bytes, nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
    if (idx_ && (n + 1) * 2 > idx_->by_dos.capacity()) rehash(n);
  }

  const slot* by_dos(std::string_view dos) const {
    if (!idx_ && slots_.size() <= scan_most) {
      for (const slot& s : slots_)
        if (s.live && s.dos.view() == dos) return &s;
      return nullptr;
    }
    index();
    std::size_t at = idx_->by_dos.find(dos, dos_key{this});
    return at == slot_index::none ? nullptr : &slots_[idx_->by_dos.slot_at(at)];
  }
  const slot* by_host(std::string_view host) const {
    if (!idx_ && slots_.size() <= scan_most) {
      for (const slot& s : slots_)
        if (s.live && this->host(s) == host) return &s;
      return nullptr;
    }
    index();
    std::size_t at = idx_->by_host.find(host, host_key{this});
    return at == slot_index::none ? nullptr
                                  : &slots_[idx_->by_host.slot_at(at)];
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
    if (idx_ && (idx_->by_dos.used() + 1) * 2 > idx_->by_dos.capacity())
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
    if (idx_) place(static_cast<std::uint32_t>(slots_.size() - 1));
    ++live_;
  }

  void erase_dos(std::string_view dos) {
    if (!idx_ && slots_.size() <= scan_most) {
      if (const slot* s = by_dos(dos)) {
        slots_[static_cast<std::size_t>(s - slots_.data())].live = 0;
        --live_;
      }
      return;
    }
    index();
    std::size_t at = idx_->by_dos.find(dos, dos_key{this});
    if (at == slot_index::none) return;
    std::uint32_t index = idx_->by_dos.slot_at(at);
    std::size_t host_at =
        idx_->by_host.find(host(slots_[index]), host_key{this});
    idx_->by_dos.remove(at);
    if (host_at != slot_index::none) idx_->by_host.remove(host_at);
    slots_[index].live = 0;
    --live_;
  }

 private:
  // A table this small is searched slot by slot, with no index to keep.
  static constexpr std::size_t scan_most = 16;

  void index() const {
    if (!idx_) rehash(live_);
  }
  void place(std::uint32_t index) const {
    idx_->by_dos.put(slots_[index].dos.view(), index);
    idx_->by_host.put(host(slots_[index]), index);
  }
  void rehash(std::size_t n) const {
    if (!idx_) idx_ = std::make_unique<indexes>();
    idx_->by_dos.reset(n);
    idx_->by_host.reset(n);
    for (std::uint32_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].live) place(i);
  }

  std::vector<slot> slots_;
  std::string arena_;
  // Built by the first look-up, kept up by every change after it.
  struct indexes {
    slot_index by_dos;
    slot_index by_host;
  };
  mutable std::unique_ptr<indexes> idx_;
  std::size_t live_ = 0;
};

}  // namespace dos_layer::host
