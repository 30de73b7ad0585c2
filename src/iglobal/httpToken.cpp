#include "iglobal/httpToken.h"

namespace iglobal {

iutils::Guarded<std::string> HttpToken;

}  // namespace iglobal
