// Short 8.3 names for host folder entries (see host_names.h).
#include "host_names.h"

#include <unordered_map>

#include "code_page.h"
#include "dos_names.h"
#include "dos_types.h"
#include "slot_index.h"

namespace dos_layer {

namespace {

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

// A host name in DOS characters for its numeric-tail name: UTF-8 in the
// code page, a character the code page lacks as '_', other bytes as they are.
std::string alias_text(std::string_view host) {
  const code_page& cp = dos_code_page();
  std::string out;
  if (!is_valid_utf8(host)) {
    out.assign(host);
    return out;
  }
  out.reserve(host.size());
  for (std::size_t at = 0; at < host.size();) {
    const int b = cp.from_unicode(static_cast<char32_t>(decode_utf8(host, at)));
    out += b < 0 ? '_' : static_cast<char>(b);
  }
  return out;
}

tail_basis basis_of(std::string_view host_name) {
  const std::string text = alias_text(host_name);
  const std::string_view host = text;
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
    if (b.ext.size() > 3) b.ext.resize(3);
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
  // A name in UTF-8 is that in the code page; one with a character the code
  // page lacks needs a numeric tail.
  const code_page& cp = dos_code_page();
  std::string dos;
  for (std::size_t i = 0; i < n; ++i) {
    if (!out[i].empty() || hosts[i].size() > 4 * 12) continue;
    if (!cp.host_to_dos(hosts[i], dos) || dos.size() > 12) continue;
    const std::string upper = cp.upper(dos);
    const std::string_view name = upper;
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
    std::string key = b.base.substr(0, 6) + '.' + b.ext;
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
