// Wire frames through the client: each frame of the input decoded as the client decodes what the
// network sends and handed to the frame handler of one device, paired or not (the first byte
// decides), with a real device store. What comes out keeps the handler's promises: a push is
// acknowledged only with its one event, or at once when it brought none; a closed QR channel ends
// with a final item; a pairing that succeeded left its device paired under the JID of its event;
// every event writes as JSON; and after an end nothing more is read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "check.h"
#include "frameHandler.h"
#include "frames.h"
#include "wa/events.h"
#include "wa/store.h"

namespace {

namespace fs = std::filesystem;
using wa::internal::FrameOutcome;

const wa::JID kDevice{"8613800000000", 0, 3, 0, "s.whatsapp.net"};

std::shared_ptr<wa::Container> store() {
    static const std::shared_ptr<wa::Container> opened = [] {
        const fs::path dir =
            fuzz::ScratchFolder() / ("kestrune-fuzz-frames-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        auto db = wa::Container::Open("sqlite3", (dir / "s.db").string() + "?_foreign_keys=on",
                                      wa::NoopLogger());
        FUZZ_CHECK_NOTE(db.has_value(), db.error());
        static const fs::path removed = dir;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(removed, ignored);
        });
        return *db;
    }();
    return opened;
}

void checkOutcome(const FrameOutcome& out, const wa::Device& device) {
    if (out.Seq != 0)
        FUZZ_CHECK(out.Events.size() == 1);
    for (const auto& reply : out.Replies) {
        wa::wire::Frame back;
        FUZZ_CHECK(back.ParseFromString(reply.SerializeAsString()));
    }
    if (out.CloseQR) {
        FUZZ_CHECK(!out.QRItems.empty());
        FUZZ_CHECK(out.QRItems.back().Event != "code");
    }
    for (const auto& event : out.Events) {
        const std::string text =
            wa::EventToJson(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        FUZZ_CHECK(!text.empty());
        if (const auto* paired = std::get_if<wa::events::PairSuccess>(&event)) {
            FUZZ_CHECK(device.ID() && *device.ID() == paired->ID);
            FUZZ_CHECK(!paired->ID.User.empty());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    auto db = store();
    auto device = db->NewDevice();
    const bool paired = data[0] & 1;
    if (paired)
        FUZZ_CHECK(device->SetPaired(kDevice, "Me", "", "chrome").has_value());
    auto log = wa::NoopLogger();
    wa::internal::FrameHandler handler(*device, *log);
    for (std::string_view bytes : fuzz::SplitFrames(data + 1, size - 1)) {
        wa::wire::Frame frame;
        if (!frame.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
            break;  // the connection ends on a frame that does not decode
        const FrameOutcome out = handler.Handle(frame);
        checkOutcome(out, *device);
        if (out.End)
            break;
    }
    if (device->ID())
        std::ignore = device->Delete();
    return 0;
}
