// The network's groups as a paired client sees them when the control API renames a group or
// changes its admins, and faults armed for one target: only the calls aimed at it fail.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wa/networkHarness.h"

namespace watest {
namespace {

// Tests a group from two sides: what the control API answers, and what a paired client learns
// through events and through its own group queries. The fixture makes one group of three, with
// kAnn as creator, kPhone as the paired client and kBen as a plain member. Each test then changes
// the group or arms a fault by a control call, takes the resulting event from the shared recorder
// where there is one, and asks the client again. Events must be taken in the order the changes
// were made.
constexpr const char* kPhone = "8613800000031";
constexpr const char* kAnn = "8613900000032";
constexpr const char* kBen = "8613900000033";

std::string jidOf(const std::string& phone) {
    return phone + "@s.whatsapp.net";
}

// Keeps the order of the list, so comparisons with the result check the order too.
std::vector<std::string> users(const std::vector<wa::JID>& jids) {
    std::vector<std::string> out;
    for (const auto& j : jids)
        out.push_back(j.User);
    return out;
}

class SandboxGroups : public NetworkTest {
  protected:
    // A failed ASSERT here keeps the test body from running, so tests may rely on client_, gid_
    // and link_.
    void SetUp() override {
        NetworkTest::SetUp();
        for (const char* phone : {kAnn, kBen})
            ASSERT_EQ(Control("accounts", {{"phone", phone}}).status, 200);
        // Paired before the group is made, so that the creation reaches the client as a live
        // JoinedGroup event, taken below.
        client_ = Pair(kPhone, rec_);
        auto made = Control(
            "groups", {{"creator", kAnn}, {"subject", "Team"}, {"participants", {kPhone, kBen}}});
        ASSERT_EQ(made.status, 200) << made.body.dump();
        gid_ = made.body["gid"];
        link_ = made.body["inviteLink"];
        ASSERT_TRUE(rec_.Next<wa::events::JoinedGroup>());
    }

    // Asks through the client on every call. A failed query is recorded as a test failure and
    // gives an empty GroupInfo, so callers go on without reading a missing value.
    wa::GroupInfo info() {
        auto got = client_->GetGroupInfo(*wa::ParseJID(gid_));
        EXPECT_TRUE(got) << got.error();
        return got ? *got : wa::GroupInfo{};
    }
    // Whether each participant, by user, is an admin.
    std::vector<std::pair<std::string, bool>> admins() {
        std::vector<std::pair<std::string, bool>> out;
        // The loop binds to a member of the returned temporary, which keeps the whole GroupInfo
        // alive until the loop ends.
        for (const auto& p : info().Participants)
            out.emplace_back(p.Jid.User, p.IsAdmin);
        return out;
    }

    // Declared before client_ and so destroyed after that pointer is released; the client's events
    // are recorded here.
    Recorder rec_;
    std::shared_ptr<wa::Client> client_;
    std::string gid_, link_;
};

TEST_F(SandboxGroups, ARenameReachesTheMembersAndShowsInTheGroupsInformation) {
    auto renamed = Control("groups/subject", {{"gid", gid_}, {"subject", "Team 2"}, {"by", kBen}});
    ASSERT_EQ(renamed.status, 200) << renamed.body.dump();
    auto event = rec_.Next<wa::events::GroupInfo>();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Jid.String(), gid_);
    EXPECT_EQ(event->Name, std::optional<std::string>("Team 2"));
    EXPECT_EQ(event->Sender.User, kBen);
    // A rename's event carries the new name alone, with no change of members or ranks.
    EXPECT_TRUE(event->Join.empty() && event->Leave.empty() && event->Promote.empty());

    const wa::GroupInfo g = info();
    EXPECT_EQ(g.Name, "Team 2");
    EXPECT_EQ(g.NameSetBy.User, kBen);
    // Equal times are allowed, since the rename may follow the creation at once.
    EXPECT_GE(g.NameSetAt, g.GroupCreated);
    EXPECT_EQ(g.OwnerJid.User, kAnn);

    // Only a member renames, and a rename needs its subject.
    EXPECT_EQ(Control("groups/subject", {{"gid", gid_}, {"subject", "x"}, {"by", "8613700000000"}})
                  .status,
              400);
    EXPECT_EQ(Control("groups/subject", {{"gid", gid_}}).status, 400);
    // A group that does not exist gives 404, unlike the 400 for a bad request on a known one.
    EXPECT_EQ(Control("groups/subject", {{"gid", "1@g.us"}, {"subject", "x"}}).status, 404);
}

TEST_F(SandboxGroups, PromotionsAndDemotionsReachTheMembersAndShowInTheParticipants) {
    using Ranks = std::vector<std::pair<std::string, bool>>;
    // The creator comes first, then the participants in the order SetUp named them.
    EXPECT_EQ(admins(), (Ranks{{kAnn, true}, {kPhone, false}, {kBen, false}}));

    ASSERT_EQ(Control("groups/admins", {{"gid", gid_}, {"promote", {kPhone, kBen}}}).status, 200);
    auto promoted = rec_.Next<wa::events::GroupInfo>();
    ASSERT_TRUE(promoted);
    EXPECT_EQ(users(promoted->Promote), (std::vector<std::string>{kPhone, kBen}));
    EXPECT_TRUE(promoted->Demote.empty());
    // The call gave no "by", so the change counts as the creator's.
    EXPECT_EQ(promoted->Sender.User, kAnn);
    EXPECT_EQ(admins(), (Ranks{{kAnn, true}, {kPhone, true}, {kBen, true}}));

    // Promoting an admin again changes nothing and tells nobody; the demotion is the next event.
    ASSERT_EQ(Control("groups/admins", {{"gid", gid_}, {"promote", {kBen}}}).status, 200);
    ASSERT_EQ(Control("groups/admins", {{"gid", gid_}, {"demote", {kBen}}, {"by", kPhone}}).status,
              200);
    auto demoted = rec_.Next<wa::events::GroupInfo>();
    ASSERT_TRUE(demoted);
    // Had the repeated promotion been announced, its event would come first and fail here with
    // kBen in Promote.
    EXPECT_TRUE(demoted->Promote.empty());
    EXPECT_EQ(users(demoted->Demote), (std::vector<std::string>{kBen}));
    EXPECT_EQ(demoted->Sender.User, kPhone);
    EXPECT_EQ(admins(), (Ranks{{kAnn, true}, {kPhone, true}, {kBen, false}}));

    // The creator stays an admin, and only members change rank; a refused call changes nobody.
    EXPECT_EQ(Control("groups/admins", {{"gid", gid_}, {"demote", {kAnn}}}).status, 400);
    // kBen is valid and the second number is no member: the whole call must fail. The last check
    // of this test would show kBen as an admin if half of it had been applied.
    EXPECT_EQ(
        Control("groups/admins", {{"gid", gid_}, {"promote", {kBen, "8613700000000"}}}).status,
        400);
    // A member who leaves is no admin when added again.
    Control("groups/participants", {{"gid", gid_}, {"remove", {kPhone}}});
    Control("groups/participants", {{"gid", gid_}, {"add", {kPhone}}});
    // Added again, kPhone has moved from second place to the end of the list.
    EXPECT_EQ(admins(), (Ranks{{kAnn, true}, {kBen, false}, {kPhone, false}}));
}

TEST_F(SandboxGroups, AFaultWithATargetFailsOnlyTheCallsAimedAtIt) {
    struct Case {
        std::string op, target;
        // A call aimed elsewhere (must succeed), then one aimed at the target (must fail).
        std::function<bool(wa::Client&)> elsewhere, aimed;
    };
    // The sender is captured by value because the returned function runs after this one has ended.
    // Both calls use the same chat and message ID, so only the sender can decide whether the fault
    // matches.
    const auto markRead = [](const std::string& sender) {
        return [sender](wa::Client& c) {
            return c
                .MarkRead({"ID1"}, 0, *wa::ParseJID("120363000000000009@g.us"),
                          *wa::ParseJID(jidOf(sender)))
                .has_value();
        };
    };
    const auto check = [](const std::string& phone) {
        return [phone](wa::Client& c) { return c.IsOnWhatsApp({phone}).has_value(); };
    };
    // A second real group, so that the calls aimed elsewhere can succeed on their own.
    auto other = Control("groups", {{"creator", kBen}, {"subject", "Other"}});
    ASSERT_EQ(other.status, 200);
    const std::string otherGid = other.body["gid"];
    const std::string otherLink = other.body["inviteLink"];
    const std::string gid = gid_, link = link_;
    const std::vector<Case> cases = {
        {"markRead", kBen, markRead(kAnn), markRead(kBen)},
        {"isOnWhatsApp", "+" + std::string(kBen), check("+" + std::string(kAnn)),
         check("+" + std::string(kBen))},
        {"groupInfo", gid,
         [&](wa::Client& c) { return c.GetGroupInfo(*wa::ParseJID(otherGid)).has_value(); },
         [&](wa::Client& c) { return c.GetGroupInfo(*wa::ParseJID(gid)).has_value(); }},
        {"joinGroup", link,
         [&](wa::Client& c) { return c.JoinGroupWithLink(otherLink).has_value(); },
         [&](wa::Client& c) { return c.JoinGroupWithLink(link).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto armed = Control("faults", {{"op", c.op}, {"count", 1}, {"target", c.target}});
        ASSERT_EQ(armed.status, 200) << armed.body.dump();
        // The order matters with a count of 1: if the call aimed elsewhere used up the fault, the
        // aimed one would succeed and the next check fail. The third call shows that the fault
        // strikes once.
        EXPECT_TRUE(c.elsewhere(*client_));
        EXPECT_FALSE(c.aimed(*client_));
        EXPECT_TRUE(c.aimed(*client_)) << "the fault was used up";
    }
    // These operations take no target: arming is refused, before any call is made.
    for (const char* op : {"joinedGroups", "connect", "upload", "download"})
        EXPECT_EQ(Control("faults", {{"op", op}, {"count", 1}, {"target", kBen}}).status, 400)
            << op;
    EXPECT_EQ(Control("faults", {{"op", "send"}, {"count", 1}, {"target", "nobody"}}).status, 400);
}

}  // namespace
}  // namespace watest
