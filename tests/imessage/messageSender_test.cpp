#include "imessage/messageSender.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using imessage::MessageSender;

TEST(MessageSender, EachOperationSendsItsEventName) {
    auto queue = imessage::NewEventQueue();
    queue->SetConsumer(imessage::EventQueue::Consumer::Draining);
    MessageSender sender(queue);
    using Op = std::function<void(MessageSender&, const std::string&)>;
    // std::function lets a pointer to member be called as op(sender, text), so one loop can run
    // all these methods; SendAllUnReadCount takes a number and has its own test.
    const std::vector<std::pair<Op, std::string>> table = {
        {&MessageSender::SendChatIsReply, "chatIsReply"},
        {&MessageSender::SendChatListMessage, "chatList"},
        {&MessageSender::SendChatUnReadCount, "chatUnReadCount"},
        {&MessageSender::SendDeleteChatMessage, "deleteChat"},
        {&MessageSender::SendDisConnect, "disConnect"},
        {&MessageSender::SendErrorMessage, "error"},
        {&MessageSender::SendLeaveGroup, "leaveGroup"},
        {&MessageSender::SendLoginInMessage, "loginSuccess"},
        {&MessageSender::SendLoginOutMessage, "loginOut"},
        {&MessageSender::SendMessageStatus, "messageStatus"},
        {&MessageSender::SendMultiLoginMessage, "multiLogin"},
        {&MessageSender::SendNewChatMessage, "newChat"},
        {&MessageSender::SendNewGroupMessage, "newGroup"},
        {&MessageSender::SendNewMessage, "message"},
        {&MessageSender::SendNewSendMessage, "slfSendMessage"},
        {&MessageSender::SendPongMessage, "pong"},
        {&MessageSender::SendQrCodeMessage, "qrcode"},
        {&MessageSender::SendQrPairErrorMessage, "pairSuccess"},
        {&MessageSender::SendQrPairSucessMessage, "pairSuccess"},
        {&MessageSender::SendTempBanMessage, "tempBan"},
    };
    for (const auto& [op, name] : table) {
        op(sender, "data\nwith a line feed");
        auto m = queue->PopFor(std::chrono::seconds(1));
        // Stops the test when no event arrived within the second, since the checks below
        // dereference m.
        ASSERT_TRUE(m.has_value()) << name;
        EXPECT_EQ(m->MessageType, name);
        EXPECT_EQ(m->Data, "data\nwith a line feed") << "the sender passes data unchanged";
    }
}

TEST(MessageSender, UnreadCountIsDecimalText) {
    auto queue = imessage::NewEventQueue();
    MessageSender sender(queue);
    // Covers zero, a negative and the largest int32_t: -3 must arrive as the text "-3", not
    // clamped to 0.
    for (int32_t n : {0, 7, -3, 2147483647}) {
        sender.SendAllUnReadCount(n);
        auto m = queue->PopFor(std::chrono::seconds(1));
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->MessageType, "allUnReadCount");
        EXPECT_EQ(m->Data, std::to_string(n));
    }
}

TEST(MessageSender, CloseHasNoEffectAndSendsAfterTheStreamClosedReturnAtOnce) {
    auto queue = imessage::NewEventQueue();
    MessageSender sender(queue);
    sender.Close();
    EXPECT_FALSE(queue->Closed());
    sender.CloseStream();
    EXPECT_TRUE(queue->Closed());
    // An event added in spite of the closed queue would make Size 1.
    sender.SendNewMessage("{}");
    EXPECT_EQ(queue->Size(), 0u);
}

// The events sent while a batch lives reach the queue together when it ends, in their order;
// another thread's events are not held back by it.
TEST(MessageSender, ABatchQueuesItsEventsTogetherWhenItEnds) {
    auto queue = imessage::NewEventQueue();
    queue->SetConsumer(imessage::EventQueue::Consumer::Draining);
    MessageSender sender(queue);
    {
        imessage::EventBatch batch(sender);
        sender.SendChatIsReply("reply");
        {
            imessage::EventBatch nested(sender);
            sender.SendNewMessage("message");
        }
        EXPECT_EQ(queue->Size(), 0u) << "the outermost batch decides";
        std::thread([&] { sender.SendPongMessage("pong"); }).join();
        EXPECT_EQ(queue->Size(), 1u);
        sender.SendAllUnReadCount(3);
    }
    std::vector<std::string> taken;
    for (const auto& m : queue->PopAllFor(std::chrono::seconds(1)))
        taken.push_back(m.MessageType + ":" + m.Data);
    EXPECT_EQ(taken, (std::vector<std::string>{"pong:pong", "chatIsReply:reply", "message:message",
                                               "allUnReadCount:3"}));
    sender.SendNewMessage("after");
    EXPECT_EQ(queue->Size(), 1u) << "without a batch each event is queued at once";
}
