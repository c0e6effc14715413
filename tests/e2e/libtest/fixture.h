// Shared by the end-to-end cases of the library core: the fixture program
// (tests/fixture) runs from its own tree under the build directory.
#ifndef E2E_LIBTEST_FIXTURE_H
#define E2E_LIBTEST_FIXTURE_H

#include <string>

#include "text.h"

namespace core_e2e {

// Put before a case script: $F is the fixture, $FIXTURE its tree, and
// copy_tree DIR makes a private copy of the tree (to change its texts).
inline const char* const prelude = R"(
FIXTURE=$BUILD/fixture
F=$FIXTURE/bin/fixture
copy_tree() { cp -a "$FIXTURE" "$1"; }
)";

inline std::string script(const std::string& body) { return prelude + body; }

using support::unstamp;

}  // namespace core_e2e

#endif
