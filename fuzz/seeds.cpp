// Writes the seed corpus of every fuzz target into <folder>/<target>/ (scripts/fuzz-corpus runs
// it): request bodies as the front end sends them, JID texts of every form, events as the sender
// writes them, message records of each kind, history batches as the phone sends them, and the
// frames of a connection in both directions, all made with the real schema and wire types.
//   fuzz-seeds <folder>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

#include "proto/wire.pb.h"
#include "wa/messageJson.h"
#include "wa/schema.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using wa::wire::Frame;

// Set once by main before a writer runs. write() builds its paths from it, so a seed written
// earlier would land relative to the working directory.
fs::path root;

// Each seed is one file, root/target/name. An existing file of that name is replaced, so running
// the tool again on the same folder refreshes the seeds. The name is used as a path component and
// must not hold a "/".
void write(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    // The bytes may hold NULs and bare line ends: the string goes out by its length and binary
    // mode leaves line ends alone. The temporary stream closes the file at the end of the
    // statement.
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Goes from JSON to a schema record and from there to protobuf bytes, so a seed is written as
// readable JSON but stored in the wire form. Record has to be given by the caller, as nothing in
// the arguments tells it.
template <class Record>
std::string recordBytes(const Json& json) {
    Record record;
    auto read = wa::MessageFromJson(json, record);
    // JSON that the reader refuses ends the whole run with status 1 instead of leaving a seed out.
    // Files written before that point stay.
    if (!read) {
        std::fprintf(stderr, "seed record: %s\n", read.error().c_str());
        std::exit(1);
    }
    return record.SerializeAsString();
}

// Builds a wire frame from protobuf text format. Field names are checked here at run time, not by
// the compiler, so a renamed field in the wire schema shows up as a failed run that prints the
// offending text.
Frame frame(const std::string& text) {
    Frame f;
    if (!google::protobuf::TextFormat::ParseFromString(text, &f)) {
        std::fprintf(stderr, "seed frame: %s\n", text.c_str());
        std::exit(1);
    }
    return f;
}

// The input form of the frame targets (fuzz/frames.h): the first byte, then each frame's two-byte
// length and bytes.
std::string connection(uint8_t first, const std::vector<Frame>& frames) {
    // One byte with the value of first. The network target reads its lowest bit: 1 starts the
    // connection already logged in, 0 starts it new.
    std::string out(1, static_cast<char>(first));
    for (const auto& f : frames) {
        const std::string bytes = f.SerializeAsString();
        // The length goes low byte first: a frame of 300 bytes (0x012c) is preceded by 0x2c, 0x01.
        // Two bytes hold at most 65535, so a seed frame must stay below 64 KiB or its length is
        // cut and the frames after it are split in the wrong places.
        out += static_cast<char>(bytes.size() & 0xff);
        out += static_cast<char>(bytes.size() >> 8 & 0xff);
        out += bytes;
    }
    return out;
}

// These three are the accounts and the group that the network target's starting world holds, so
// requests naming them find something. Keep them equal to the ones there. They also have to stay
// above the JSON constants, since kReply copies kBob and kMe while it is initialized.
const std::string kMe = "8613800000000@s.whatsapp.net";
const std::string kBob = "8613900000002@s.whatsapp.net";
const std::string kTeam = "120363000000001@g.us";

const Json kText = {{"conversation", "hello <b> & 你好"}};
// Shared by the message, history, client frame and network frame seeds, so an edit here changes
// the corpus of four targets.
const Json kImage = {{"imageMessage",
                      {{"URL", "https://mmg.whatsapp.net/d/f/abc.enc"},
                       {"mimetype", "image/jpeg"},
                       {"caption", "a picture"},
                       {"fileSHA256", "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg="},
                       {"fileLength", 12345},
                       {"height", 640},
                       {"width", 480},
                       {"mediaKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                       {"fileEncSHA256", "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg="},
                       {"directPath", "/v/t62/abc.enc"},
                       {"mediaKeyTimestamp", 1714557600}}}};
const Json kDocument = {{"documentMessage",
                         {{"URL", "https://mmg.whatsapp.net/d/f/doc.enc"},
                          {"mimetype", "application/pdf"},
                          {"title", "report"},
                          {"fileLength", 2048},
                          {"mediaKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                          {"fileName", "report.final.pdf"},
                          {"directPath", "/v/t62/doc.enc"}}}};
// Covers nesting: a message inside the context of another. The JSON library makes an object of a
// braced list only when each element is a pair starting with a string, so the two plain JIDs of
// mentionedJid become an array.
const Json kReply = {{"extendedTextMessage",
                      {{"text", "a reply"},
                       {"contextInfo",
                        {{"stanzaId", "3EB0AAAA"},
                         {"participant", kBob},
                         {"quotedMessage", {{"conversation", "the first"}}},
                         {"mentionedJid", {kBob, kMe}}}}}}};
const Json kLocation = {
    {"locationMessage",
     {{"degreesLatitude", 31.2304}, {"degreesLongitude", 121.4737}, {"name", "上海"}}}};
const Json kAudio = {{"audioMessage",
                      {{"URL", "https://mmg.whatsapp.net/d/f/voice.enc"},
                       {"mimetype", "audio/ogg; codecs=opus"},
                       {"seconds", 7},
                       {"mediaKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}}};

std::string message(const Json& json) {
    return recordBytes<waproto::Message>(json);
}

// Wraps the content the way a history batch nests it: the outer "message" is the history entry,
// the inner one its content, beside key, time and status. The time is in Unix seconds.
Json historyMessage(const std::string& chat, const std::string& id, bool fromMe, int64_t at,
                    const Json& content) {
    Json info = {{"key", {{"remoteJid", chat}, {"fromMe", fromMe}, {"id", id}}},
                 {"message", content},
                 {"messageTimestamp", at},
                 {"status", 4}};
    return {{"message", info}};
}

// Bodies are JSON text, not protobuf. The spelling of the keys varies on purpose between seeds
// ("Jid", "jid", "To_jid", "to_JID"). LastTime is 10:00:00.5 UTC, half a second after 1714557600,
// the time used in many of the other seeds.
void bodies() {
    const std::vector<std::pair<std::string, Json>> seeds = {
        {"send-text", {{"Jid", kMe}, {"To_jid", kBob}, {"Type", 1}, {"Text", "hi"}}},
        {"send-image",
         {{"Jid", "8613800000000:3@s.whatsapp.net"},
          {"To_jid", kTeam},
          {"Type", 3},
          {"Text", "caption"},
          {"File_url", "https://example.com/a.jpg"}}},
        {"send-document",
         {{"jid", kMe}, {"to_JID", kBob}, {"type", 2}, {"file_url", "/tmp/a b.pdf"}}},
        {"chat-messages",
         {{"Jid", kMe},
          {"ChatJid", kBob},
          {"Num", 20},
          {"LastTime", "2024-05-01T18:00:00.5+08:00"}}},
        {"chat-list", {{"Jid", kMe}, {"Extra", {{"nested", {1, 2, 3}}}}}},
        {"group", {{"Jid", kMe}, {"Gid", kTeam}, {"Link", "https://chat.whatsapp.com/INVITE"}}},
        {"account", {{"Jid", kMe}, {"Phone", "+8613900000002"}, {"Token", "secret"}}},
        {"null-and-dup", {{"Jid", nullptr}, {"jid", "x"}, {"Num", 18446744073709551615u}}},
    };
    // The ordered JSON type keeps members in the order written, so in null-and-dup the null "Jid"
    // comes before "jid". Its Num is 2^64-1, which no signed 64-bit integer holds.
    for (const auto& [name, body] : seeds)
        write("bind", name, body.dump());
    write("bind", "not-object", "[1,2]");
    // Written as raw text because 1e400 is beyond the range of a double, so a Json value could not
    // carry it as a number.
    write("bind", "bad-number", R"({"Num": 1e400, "Jid": "a"})");
}

// Besides the usual forms the list has numbers at odd sizes (300 does not fit in a byte, 70000 not
// in 16 bits), a second "@", a second ":" and an empty user.
void jids() {
    for (const char* text :
         {"8613800000000@s.whatsapp.net", "8613800000000:3@s.whatsapp.net",
          "8613800000000.1:3@s.whatsapp.net", "120363000000001@g.us", "s.whatsapp.net",
          "status@broadcast", "8613800000000@s.whatsapp.net@extra", "a.b.c@s", "a:1:2@s",
          "u.300:1@s", "u:70000@s", ":5@s", "@g.us", "u.5@s"})
        write("jid", text[0] == ':' || text[0] == '@' ? std::string("x") + text : text, text);
}

// The first byte is an index into the table of send functions in fuzz/sse.cpp, taken modulo its
// size: 1 is SendChatListMessage, 5 SendErrorMessage, 13 SendNewMessage and 15 SendPongMessage.
// Reordering that table changes what these seeds exercise.
void events() {
    write("sse", "chat-list",
          std::string(1, 1) + R"({"session":[{"chatJid":"8613900000002@s.whatsapp.net"}]})");
    // In the raw string "\n" is a backslash and an "n", so the data is a single line, as compact
    // JSON is.
    write("sse", "message", std::string(1, 13) + R"({"msg":"line one\nline two"})");
    // Real line ends of each kind: a CR LF pair, a blank line, a lone CR and a newline at the end.
    write("sse", "raw-lines", std::string(1, 5) + "a\r\nb\n\nc\rd\n");
    write("sse", "pong", std::string(1, 15) + "pong");
}

void messages() {
    const std::vector<std::pair<std::string, Json>> seeds = {
        {"text", kText},
        {"image", kImage},
        {"document", kDocument},
        {"reply", kReply},
        {"location", kLocation},
        {"audio", kAudio},
        {"empty-text", {{"conversation", ""}}},
    };
    for (const auto& [name, json] : seeds)
        write("messageJson", name, message(json));
}

// Kept apart by shape: a batch with contents and group notices, a later batch of messages, and one
// with names alone.
void histories() {
    // Bob's messages run from newest to oldest, the group's from oldest to newest. The group's
    // entries have no content, just a stub type with its parameters. The last conversation has an
    // id with two "@" and no messages.
    const Json bootstrap = {
        {"syncType", 0},
        {"conversations",
         {{{"id", kBob},
           {"name", "Bob"},
           {"unreadCount", 2},
           {"messages",
            {historyMessage(kBob, "3EB0B2", false, 1714557700, kImage),
             historyMessage(kBob, "3EB0B1", true, 1714557600, kText),
             historyMessage(kBob, "3EB0B0", false, 1714557500, kDocument)}}},
          {{"id", kTeam},
           {"conversationTimestamp", 1714557000},
           {"messages",
            {{{"message",
               {{"key", {{"remoteJid", kTeam}, {"fromMe", false}, {"id", "3EB0G1"}}},
                {"messageTimestamp", 1714557000},
                {"participant", kBob},
                {"messageStubType", 20},
                {"messageStubParameters", {"Team"}}}}},
             {{"message",
               {{"key", {{"remoteJid", kTeam}, {"fromMe", false}, {"id", "3EB0G2"}}},
                {"messageTimestamp", 1714557001},
                {"participant", kBob},
                {"messageStubType", 27},
                {"messageStubParameters", {kMe}}}}}}}},
          {{"id", "not a jid@x@y"}, {"readOnly", true}}}}};
    const Json recent = {{"syncType", 3},
                         {"conversations",
                          {{{"id", kBob},
                            {"messages",
                             {historyMessage(kBob, "3EB0R1", false, 1714558000, kReply),
                              historyMessage(kBob, "3EB0R2", false, 1714558001, kAudio)}}}}}};
    // The second entry has an id but no name.
    const Json pushNames = {{"syncType", 4},
                            {"pushnames", {{{"id", kBob}, {"pushname", "Bobby"}}, {{"id", kMe}}}}};
    write("history", "bootstrap", recordBytes<waproto::HistorySync>(bootstrap));
    write("history", "recent", recordBytes<waproto::HistorySync>(recent));
    write("history", "push-names", recordBytes<waproto::HistorySync>(pushNames));
}

// A pushed event frame with its sequence number.
Frame push(uint64_t seq, const std::string& event) {
    return frame("seq: " + std::to_string(seq) + " event { " + event + " }");
}

// Makes a quoted text-format literal of arbitrary bytes. CEscape turns a NUL into \000 and a quote
// into \", which would otherwise break or end the literal. Needed wherever a serialized record is
// put inside a frame.
std::string bytesField(const std::string& bytes) {
    return "\"" + google::protobuf::CEscape(bytes) + "\"";
}

// Frames as the network would send them to a client. Within each seed the pushed events carry
// rising sequence numbers; frames that are not events carry none.
void clientFrames() {
    const std::string nonce(32, 'n');
    const Frame incoming = push(
        3, "message { chat: \"" + kBob + "\" sender: \"" + kBob + "\" id: \"3EB0M1\" timestamp: " +
               "1714557600 push_name: \"Bob\" message: " + bytesField(message(kImage)) + " }");
    // The receipt refers to 3EB0M1, the message pushed just before it, and is dated one second
    // later, so the two belong together in this order.
    write("clientFrame", "login",
          connection(1, {frame("challenge { nonce: " + bytesField(nonce) + " }"),
                         frame("connected { device_jid: \"8613800000000:3@s.whatsapp.net\" "
                               "push_name: \"Me\" }"),
                         frame("contacts { contacts { jid: \"" + kBob +
                               "\" first_name: \"Bob\" full_name: \"Bob B\" } }"),
                         incoming,
                         push(4, "receipt { chat: \"" + kBob + "\" sender: \"" + kBob +
                                     "\" ids: \"3EB0M1\" type: \"read\" timestamp: 1714557601 }"),
                         push(5, "offline_sync_completed { count: 2 }"), frame("ping {}")}));
    // The history batch is a complete serialized record inside a bytes field, so this seed reaches
    // two layers of decoding.
    write("clientFrame", "pairing",
          connection(0, {frame("qr_code { code: \"2@abc,def\" expires_at_ms: 1714557600000 }"),
                         frame("pair_success { device_jid: \"8613800000000:4@s.whatsapp.net\" "
                               "push_name: \"Me\" platform: \"chrome\" }"),
                         frame("connected {}"),
                         push(1, "history_sync { data: " +
                                     bytesField(recordBytes<waproto::HistorySync>(
                                         {{"syncType", 4},
                                          {"pushnames", {{{"id", kBob}, {"pushname", "B"}}}}})) +
                                     " }")}));
    write("clientFrame", "groups",
          connection(1, {push(6, "group_info { jid: \"" + kTeam + "\" sender: \"" + kBob +
                                     "\" name: \"New\" join: \"" + kMe + "\" }"),
                         push(7, "joined_group { reason: \"invite\" info { jid: \"" + kTeam +
                                     "\" owner_jid: \"" + kBob +
                                     "\" name: \"Team\" participants { jid: \"" + kMe + "\" } } }"),
                         push(8, "push_name { jid: \"" + kBob + "\" new_push_name: \"Bobby\" }"),
                         push(9, "contact { jid: \"" + kBob + "\" full_name: \"Robert\" }"),
                         push(10, "stream_error { code: \"conflict\" }")}));
    write("clientFrame", "refused",
          connection(1, {frame("id: 12 response { error { code: 404 text: \"not set\" } }"),
                         push(11, "temp_ban { code: 101 expire_seconds: 3600 }"),
                         frame("failure { code: 401 reason: \"logged out\" }")}));
}

// Frames as a device sends them. The first two seeds start with byte 0 and so open with a hello;
// the two request seeds start with byte 1 and need none.
void networkFrames() {
    write("networkFrame", "register",
          connection(0, {frame("hello { register { identity_public_key: " +
                               bytesField(std::string(32, 'k')) +
                               " } os: \"darwin\" platform: 1 generation: 2 }"),
                         frame("ping {}")}));
    // Device 3 is the one the target's starting world has on file for this account, so the login
    // names a known device.
    write("networkFrame", "login",
          connection(0, {frame("hello { login { device_jid: \"8613800000000:3@s.whatsapp.net\" } "
                               "os: \"darwin\" platform: 1 generation: 2 }"),
                         frame("challenge_response { signature: " +
                               bytesField(std::string(64, 's')) + " }")}));
    // Requests are numbered from 1 and go on in the next seed. Of the two phones asked about, the
    // first is Bob's and "123" belongs to no account of the starting world.
    write(
        "networkFrame", "requests",
        connection(
            1, {frame("id: 1 request { send_message { to: \"" + kBob +
                      "\" id: \"3EB0S1\" message: " + bytesField(message(kText)) + " } }"),
                frame("id: 2 request { send_message { to: \"" + kTeam +
                      "\" id: \"3EB0S2\" message: " + bytesField(message(kImage)) + " } }"),
                frame("id: 3 request { mark_read { ids: \"3EB0M1\" timestamp: 1714557600 "
                      "chat: \"" +
                      kBob + "\" sender: \"" + kBob + "\" } }"),
                frame("id: 4 request { is_on_whatsapp { phones: \"+8613900000002\" "
                      "phones: \"123\" } }"),
                frame("id: 5 request { get_group_info { jid: \"" + kTeam + "\" } }"),
                frame("id: 6 request { get_joined_groups {} }"), frame("seq: 0 ack { seq: 1 }")}));
    // The link ends in INVITE, the code of the starting world's group. Logout stands last because
    // the target stops reading at the first frame whose handling ends the connection.
    write("networkFrame", "more-requests",
          connection(1, {frame("id: 7 request { join_group_with_link { code: "
                               "\"https://chat.whatsapp.com/INVITE\" } }"),
                         frame("id: 8 request { get_profile_picture { jid: \"" + kBob +
                               "\" preview: true } }"),
                         frame("id: 9 request { send_presence { available: true } }"),
                         frame("id: 10 request { get_contacts {} }"),
                         frame("id: 11 request { request_history {} }"),
                         frame("id: 12 request { logout {} }")}));
}

}  // namespace

int main(int argc, char** argv) {
    // Status 2 means wrong usage; a seed that cannot be built ends with 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-seeds <folder>\n");
        return 2;
    }
    root = argv[1];
    // The writers share nothing but root and each fills folders of its own, so their order is
    // free.
    bodies();
    jids();
    events();
    messages();
    histories();
    clientFrames();
    networkFrames();
    return 0;
}
