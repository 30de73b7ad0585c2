/*
 * Defines the one process-wide holder of the current backend token.
 */
#include "iglobal/httpToken.h"

namespace iglobal {

base::Guarded<std::string> HttpToken;

}  // namespace iglobal
