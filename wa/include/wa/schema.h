// The message and history-sync schema (namespace waproto) of the generation that the including
// target is built for: the earlier one when WA_LEGACY is defined (wa-schema-legacy defines it for
// everything that links it), the current one otherwise. Both generations declare the same types
// in the same package, so code written against these names compiles against either; the member
// accessors that only the current generation has are absent in the earlier one. A program links
// exactly one of the two schema libraries.
#pragma once

#ifdef WA_LEGACY
#include "proto/legacy/history.pb.h"
#include "proto/legacy/message.pb.h"
#else
#include "proto/current/history.pb.h"
#include "proto/current/message.pb.h"
#endif

namespace wa {

#ifdef WA_LEGACY
inline constexpr bool LegacySchema = true;
#else
inline constexpr bool LegacySchema = false;
#endif

}  // namespace wa
