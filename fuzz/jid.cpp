// The JID parsers: the client library's ParseJID and the service's ParseJidFromStr and
// FormShortJid over any text. The service's forms fail exactly when the library's does and give the
// same value; a JID whose user holds neither "." nor ":" reads back from its full and its short
// text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "check.h"
#include "iutils/commonUtil.h"
#include "iutils/raise.h"
#include "wa/types.h"

namespace {

void checkRoundTrip(const wa::JID& jid) {
    if (jid.User.find_first_of(".:") != std::string::npos)
        return;
    auto full = wa::ParseJID(jid.String());
    FUZZ_CHECK_NOTE(full && *full == jid, jid.String());
    auto plain = wa::ParseJID(jid.ShortString());
    FUZZ_CHECK_NOTE(plain && *plain == jid.ToNonAD(), jid.ShortString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = wa::ParseJID(text);

    bool raised = false;
    wa::JID fromStr;
    try {
        fromStr = iutils::ParseJidFromStr(text);
    } catch (const iutils::RaisedError& e) {
        raised = true;
        FUZZ_CHECK(parsed.has_value() == false);
        // what() is a C string: it ends at the first NUL of the text.
        FUZZ_CHECK(std::string_view(e.what()) == parsed.error().c_str());
    }
    if (!parsed) {
        FUZZ_CHECK(raised);
        FUZZ_CHECK(!parsed.error().empty());
        return 0;
    }
    FUZZ_CHECK(!raised && fromStr == *parsed);
    FUZZ_CHECK(iutils::FormShortJid(text) == parsed->ShortString());
    FUZZ_CHECK(iutils::FormatJidStr(*parsed) == parsed->ShortString());
    FUZZ_CHECK(parsed->Integrator == 0);
    FUZZ_CHECK(parsed->Server.find('@') == std::string::npos);
    FUZZ_CHECK(parsed->User.find('@') == std::string::npos);
    // Its full text parses again (a user with "." or ":" in it may read back as another JID).
    std::ignore = wa::ParseJID(parsed->String());
    checkRoundTrip(*parsed);
    return 0;
}
