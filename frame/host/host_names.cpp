// Short 8.3 names for host folder entries (see host_names.h).
#include "host_names.h"

#include <unordered_map>

#include "dos_names.h"
#include "dos_types.h"
#include "slot_index.h"

namespace dos_layer {

namespace {

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Keeps a cut of s at k bytes from splitting a UTF-8 sequence: when the
// byte at k continues a sequence that starts before k, cut before its lead
// byte.  Names that are not UTF-8 are cut where asked.
std::size_t utf8_cut(std::string_view s, std::size_t k) {
  if (k >= s.size()) return s.size();
  if ((byte_at(s, k) & 0xC0) != 0x80) return k;
  std::size_t j = k;
  while (j > 0 && k - j < 3 && (byte_at(s, j - 1) & 0xC0) == 0x80) --j;
  if (j == 0) return k;
  unsigned char lead = byte_at(s, j - 1);
  std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (len > 1 && (j - 1) + len > k) return j - 1;
  return k;
}

// The characters of a name part as they go into a numeric-tail name:
// upper case, blanks and dots dropped, characters DOS refuses made "_".
std::string tail_chars(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    if (c == ' ' || c == '.') continue;
    c = upper_char(c);
    out += short_name_char(static_cast<unsigned char>(c)) ? c : '_';
  }
  return out;
}

struct tail_basis {
  std::string base;  // all usable characters of the name part
  std::string ext;   // at most 3 characters
};

tail_basis basis_of(std::string_view host) {
  std::size_t start = 0;
  while (start < host.size() && host[start] == '.') ++start;
  std::string_view rest = host.substr(start);
  std::size_t dot = rest.rfind('.');
  tail_basis b;
  if (dot == std::string_view::npos) {
    b.base = tail_chars(rest);
  } else {
    b.base = tail_chars(rest.substr(0, dot));
    b.ext = tail_chars(rest.substr(dot + 1));
    b.ext.resize(utf8_cut(b.ext, 3));
  }
  if (b.base.empty()) b.base.push_back('_');
  return b;
}

// BASE~N.EXT, or "" when N no longer fits into eight characters.
std::string tail_name(const tail_basis& b, unsigned n) {
  std::string digits = std::to_string(n);
  if (digits.size() > 6) return {};
  std::size_t room = 8 - 1 - digits.size();
  std::size_t k = b.base.size() < room ? b.base.size() : room;
  std::size_t safe = utf8_cut(b.base, k);
  if (safe > 0) k = safe;
  std::string name = b.base.substr(0, k);
  name += '~';
  name += digits;
  if (!b.ext.empty()) {
    name += '.';
    name += b.ext;
  }
  return name;
}

}  // namespace

namespace {

// A set of short names: the names in one array, found through the index.
class name_set {
 public:
  explicit name_set(std::size_t expected) {
    names_.reserve(expected);
    index_.reset(expected);
  }
  // False when the name is in the set already.
  bool insert(const short_name& name) {
    auto key_of = [this](std::uint32_t i) { return names_[i].view(); };
    if (index_.find(name.view(), key_of) != host::slot_index::none)
      return false;
    if ((index_.used() + 1) * 2 > index_.capacity()) {
      index_.reset(names_.size() + 1);
      for (std::uint32_t i = 0; i < names_.size(); ++i)
        index_.put(names_[i].view(), i);
    }
    names_.push_back(name);
    index_.put(name.view(), static_cast<std::uint32_t>(names_.size() - 1));
    return true;
  }

 private:
  std::vector<short_name> names_;
  host::slot_index index_;
};

}  // namespace

void assign_short_names(
    const std::vector<std::string_view>& hosts,
    const std::function<std::string_view(std::size_t)>& kept,
    std::vector<short_name>& out) {
  const std::size_t n = hosts.size();
  out.assign(n, short_name());
  name_set taken(n);

  // Names already handed out in this run stay.
  if (kept) {
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view name = kept(i);
      if (name.empty()) continue;
      short_name s(name);
      if (taken.insert(s)) out[i] = s;
    }
  }
  // Host names that are 8.3 names already, first come first served.
  for (std::size_t i = 0; i < n; ++i) {
    if (!out[i].empty() || hosts[i].size() > 12) continue;
    char upper[12];
    for (std::size_t k = 0; k < hosts[i].size(); ++k)
      upper[k] = upper_char(hosts[i][k]);
    std::string_view name(upper, hosts[i].size());
    if (!usable_short_name(name)) continue;
    short_name s(name);
    if (taken.insert(s)) out[i] = s;
  }
  // Numeric tails for the rest, in byte order.  Each basis remembers the
  // next number to try, so a folder of many similar names stays linear.
  std::unordered_map<std::string, unsigned> next_number;
  for (std::size_t i = 0; i < n; ++i) {
    if (!out[i].empty()) continue;
    tail_basis b = basis_of(hosts[i]);
    std::string key = b.base.substr(0, utf8_cut(b.base, 6)) + '.' + b.ext;
    unsigned& number = next_number.try_emplace(key, 1u).first->second;
    for (;;) {
      std::string name = tail_name(b, number);
      if (name.empty()) break;  // every number is taken
      ++number;
      short_name s(name);
      if (taken.insert(s)) {
        out[i] = s;
        break;
      }
    }
  }
}

}  // namespace dos_layer
