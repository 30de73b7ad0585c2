/*
 * Checks how a Context splits a request target into a decoded path, the untouched URI and the
 * proxy and jid parameters, using hand-made requests and no server.
 */
#include "whatsweb/server.h"

#include <gtest/gtest.h>

#include "whatsweb/handlers.h"

namespace whatsweb {
namespace {

TEST(ContextTest, QueryParametersOfTheStream) {
    struct Case {
        const char* target;
        const char* proxy;
        const char* jid;
    };
    const Case cases[] = {
        {"/api/connect", "", ""},
        {"/api/connect?", "", ""},
        {"/api/connect?jid=a%40s.whatsapp.net&jid=b", "", "a@s.whatsapp.net"},
        {"/api/connect?proxy=http%3A%2F%2Fu%3Ap%40h%3A8080&jid=", "http://u:p@h:8080", ""},
        {"/api/connect?jid=x+y%2Bz&proxy", "", "x y+z"},
        // A pair that does not decode is skipped; the next value counts.
        {"/api/connect?jid=%zz&jid=ok", "", "ok"},
        {"/api/connect?&&jid=j&&proxy=p", "p", "j"},
        {"/api/connect?JID=upper", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The second argument stays null because these checks read nothing but the request.
        Context ctx(Request{"GET", c.target, {}, "", "127.0.0.1"}, nullptr);
        auto [proxy, jid] = parseRequestParam(ctx);
        EXPECT_EQ(proxy, c.proxy);
        EXPECT_EQ(jid, c.jid);
        EXPECT_EQ(ctx.RequestURI(), c.target);
        EXPECT_EQ(ctx.Path(), "/api/connect");
    }
}

TEST(ContextTest, PathIsDecodedForRouting) {
    // %74 is the letter t, so the path decodes to /api/token and would match that route, while
    // RequestURI keeps the escapes, including the %2F in the query.
    Context ctx(Request{"POST", "/api/%74oken?x=%2F", {}, "", ""}, nullptr);
    EXPECT_EQ(ctx.Path(), "/api/token");
    EXPECT_EQ(ctx.RequestURI(), "/api/%74oken?x=%2F");
}

}  // namespace
}  // namespace whatsweb
