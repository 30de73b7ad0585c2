// The error of a control call of the network: the HTTP status and the text of {"error"} it answers.
#pragma once

#include <string>

namespace sandbox {

struct ApiError {
    int status;
    std::string text;
};

}  // namespace sandbox
