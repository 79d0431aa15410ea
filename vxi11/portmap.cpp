/*
 * Writes and reads a mapping as four words, and a dump as entries each preceded by a true flag,
 * with a false one closing the list.
 */
#include "vxi11/portmap.h"

namespace vxi11 {

void Mapping::Encode(XdrWriter& w) const {
  w.U32(program);
  w.U32(version);
  w.U32(protocol);
  w.U32(port);
}

bool Mapping::Decode(XdrReader& r) {
  return r.U32(&program) && r.U32(&version) && r.U32(&protocol) && r.U32(&port);
}

void MappingList::Encode(XdrWriter& w) const {
  for (const Mapping& m : entries) {
    w.Bool(true);
    m.Encode(w);
  }
  w.Bool(false);
}

bool MappingList::Decode(XdrReader& r) {
  entries.clear();
  bool more = false;
  while (r.Bool(&more) && more) {
    if (entries.size() >= kMaxMappings) return false;
    Mapping m;
    if (!m.Decode(r)) return false;
    entries.push_back(m);
  }
  // A flag that cannot be read also ends the loop; ok() tells that from the closing false.
  return r.ok();
}

}  // namespace vxi11
