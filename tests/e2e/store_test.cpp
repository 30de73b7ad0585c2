// The local database as start-up leaves it: the file, its schema, and the starts it must survive or
// refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/files.h"
#include "support/logReader.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Service;

namespace {

// The service's own schema as SQLite keeps it ("if not exists" is not stored), tabs included.
const std::vector<std::string> kSchema = {
    "CREATE TABLE whats_chat_list (created_time\tdatetime,updated_time\tdatetime, "
    "deleted_time\tdatetime,chat_jid text,name text,last_send_time datetime,read_only "
    "numeric,unread_count integer,my_jid text,head_url text,is_group numeric,is_announce\tnumeric,"
    "is_leave numeric,is_own numeric,is_replay numeric ,is_del numeric,  PRIMARY "
    "KEY(\"chat_jid\",\"my_jid\"));",
    "CREATE TABLE whats_chat_message(id integer,created_time\tdatetime,updated_time "
    "datetime,deleted_time\tdatetime,msg_id\ttext,chat_jid text,sender_jid text,msg "
    "text,from_me\tnumeric,send_time datetime,msg_type\ttext,my_jid\ttext,file_url "
    "text,download_times\tinteger,download_status\tinteger,status integer,original_url "
    "text,UNIQUE(\"msg_id\",\"chat_jid\",\"sender_jid\",\"my_jid\"),PRIMARY KEY(\"id\" "
    "AUTOINCREMENT));",
    "CREATE TABLE whats_receive_event(id integer,created_time datetime,updated_time "
    "datetime,deleted_time datetime,my_jid text,name text,content text,PRIMARY KEY(\"id\" "
    "AUTOINCREMENT));",
    "CREATE TABLE whats_profile (jid text,name text,push_name text,head_url text,my_jid "
    "text,PRIMARY KEY(\"jid\",\"my_jid\"));",
    "CREATE TABLE whats_task_quene (task_id INTEGER ,task_code text,task_type text,status "
    "numeric,created_time datetime,updated_time datetime, PRIMARY KEY(\"task_id\" "
    "AUTOINCREMENT));",
    "CREATE TABLE whats_login_log (my_jid text,last_login_time datetime, PRIMARY "
    "KEY(\"my_jid\"));",
    "CREATE TABLE whats_media_oss (file_md5 text,oss_url text, PRIMARY KEY(\"file_md5\"));",
    "CREATE TABLE whats_counted_message (msg_id text,chat_jid text,sender_jid text,my_jid "
    "text,created_time datetime, PRIMARY "
    "KEY(\"msg_id\",\"chat_jid\",\"sender_jid\",\"my_jid\"));",
    "CREATE TABLE whats_unread_total (my_jid text,unread_count integer, PRIMARY "
    "KEY(\"my_jid\")) WITHOUT ROWID;",
    "CREATE TRIGGER whats_unread_total_insert",
    "CREATE TRIGGER whats_unread_total_update",
    "CREATE TRIGGER whats_unread_total_move",
    "CREATE TRIGGER whats_unread_total_delete",
    "CREATE INDEX chat_multi_index ON whats_chat_list (my_jid,is_replay,is_del,last_send_time);",
    "CREATE INDEX message_multi_index ON whats_chat_message (chat_jid,my_jid,send_time);",
    "CREATE INDEX message_unread_index ON whats_chat_message (chat_jid,my_jid,send_time) where "
    "from_me = 0 and status<4;",
};

// The schema lines of the service's own tables, indexes and triggers (of these only the names), in
// the order SQLite lists them; the client library's session store may add tables of its own beside
// them.
std::vector<std::string> ownSchema(const std::string& file) {
    std::istringstream in(e2e::SqliteShell(file, ".schema"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("CREATE TRIGGER whats_"))
            lines.push_back(
                line.substr(0, line.find(' ', std::string_view("CREATE TRIGGER ").size())));
        else if (line.starts_with("CREATE TABLE whats_") ||
                 line.starts_with("CREATE INDEX chat_multi_index ") ||
                 line.starts_with("CREATE INDEX message_multi_index ") ||
                 line.starts_with("CREATE INDEX message_unread_index "))
            lines.push_back(line);
    }
    return lines;
}

std::string dbFile(const std::string& home) {
    return home + "/brevant/whatsAppV4.db";
}

// Waits until the log holds every text, in order.
bool logHoldsInOrder(const std::string& home, const std::vector<std::string>& texts) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string log = support::CurrentLogText(home);
        std::size_t at = 0;
        bool all = true;
        for (const auto& text : texts) {
            at = log.find(text, at);
            if (at == std::string::npos) {
                all = false;
                break;
            }
        }
        if (all)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

TEST(Store, FirstStartCreatesTheSchemaAndASecondChangesNothing) {
    support::TempDir home;
    const std::string file = dbFile(home.str());
    std::string version;
    {
        Service first({.home = home.str()});
        EXPECT_TRUE(logHoldsInOrder(home.str(),
                                    {"正在初始化sqlite数据库", "数据库启动成功", "创建索引成功"}));
        ASSERT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(ownSchema(file), kSchema);
        EXPECT_NE(e2e::SqliteShell(file, ".tables").find("wa_device"), std::string::npos)
            << "the session store's tables live in the same file";
        EXPECT_EQ(e2e::SqliteShell(file, "PRAGMA journal_mode"), "wal\n");
        version = e2e::SqliteShell(file, "PRAGMA schema_version");
    }
    Service second({.home = home.str()});
    EXPECT_EQ(ownSchema(file), kSchema);
    EXPECT_EQ(e2e::SqliteShell(file, "PRAGMA schema_version"), version)
        << "the schema was rewritten";
    EXPECT_EQ(second.err().find("kestrune:"), std::string::npos) << second.err();
}

// Tables are created only when missing and never migrated: one with other columns stays as it is,
// and an index on columns it lacks is left out instead of stopping the start.
TEST(Store, AnOwnTableWithOtherColumnsDoesNotStopTheStart) {
    support::TempDir home;
    const std::string file = dbFile(home.str());
    fs::create_directories(home.str() + "/brevant");
    ASSERT_EQ(e2e::SqliteShell(file, "create table whats_chat_list (chat_jid text, extra blob)"),
              "");

    Service s({.home = home.str()});
    EXPECT_TRUE(
        logHoldsInOrder(home.str(), {"数据库启动成功", "chat_multi_index", "创建索引成功"}));
    std::vector<std::string> want = kSchema;
    want[0] = "CREATE TABLE whats_chat_list (chat_jid text, extra blob);";
    // Neither chat_multi_index nor the unread totals' triggers, which name columns it lacks.
    std::erase_if(want, [](const std::string& line) {
        return line.starts_with("CREATE TRIGGER ") ||
               line.starts_with("CREATE INDEX chat_multi_index ");
    });
    EXPECT_EQ(ownSchema(file), want);
}

TEST(Store, ADatabaseThatCannotBeOpenedEndsTheStart) {
    support::TempDir home;
    fs::create_directories(dbFile(home.str()));  // a folder where the file belongs

    Service s({.waitForPort = false, .home = home.str()});
    auto status = s.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << "a service without its database must not keep running";
    EXPECT_NE(*status, 0);
    // The session store opens first and is the first to fail; the message names the file.
    const std::string err = s.err();
    EXPECT_NE(err.find("kestrune: cannot open the session store"), std::string::npos) << err;
    EXPECT_NE(err.find(dbFile(home.str())), std::string::npos) << err;
}
