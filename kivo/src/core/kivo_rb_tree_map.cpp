#include "kivo_rb_tree_map.h"

#include "kivo_exception.h"

namespace kivo::hidden {

void raise_tree_capacity_error() { raise_capacity_error(KIVO_HERE); }
void raise_tree_missing_key() { raise_general("this->_tree.find(key)", KIVO_HERE); }

}  // namespace kivo::hidden
