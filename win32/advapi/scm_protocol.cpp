/*
 * Turns messages into length-prefixed frames and back, and moves those frames over a socket. A
 * sender goes through WriteFrame, which measures, encodes and sends; a receiver takes one payload
 * from ReadFrame and hands it to the decoder for the kind of peer at the other end. That decoder
 * parses the raw numbers and strings, then looks the operation up in a constant table to confirm
 * that this peer may send it and that its fields fit. Nothing is remembered between calls, so a
 * stream stays in step only while each frame is written and read whole.
 */
#include "win32/advapi/scm_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "win32/advapi/store_broker_protocol.h"

namespace kvscm {

namespace {

// Shifting, rather than copying memory, fixes the byte order on any machine: 0x4D43534B goes out
// as 4B 53 43 4D.
void PutU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// A cursor over borrowed bytes, which must outlive it. pos_ never passes the end, so `size - pos_`
// cannot wrap, and a read that fails does not move it.
class Reader {
  public:
    explicit Reader(std::string_view data) : data_(data) {}
    bool U32(uint32_t& value) {
        if (data_.size() - pos_ < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            // Without the step through unsigned char, a byte of 0x80 or more would be
            // sign-extended where char is signed and would set the higher bits too.
            value |= static_cast<uint32_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
        }
        pos_ += 4;
        return true;
    }
    bool Bytes(size_t n, std::string& out) {
        if (data_.size() - pos_ < n) {
            return false;
        }
        out.assign(data_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    bool AtEnd() const { return pos_ == data_.size(); }
    // Whether `count` items of at least four bytes each can still follow: a count is
    // checked against what is left before anything is allocated for it.
    bool CanHold(uint32_t count) const { return count <= (data_.size() - pos_) / 4; }

  private:
    std::string_view data_;
    size_t pos_ = 0;
};

// Who may send a message.
enum class Sender { kClient, kHost, kDaemon };

// The shape table: each operation a peer may send, who may send it, and the check that a
// message fits its structure.
struct Shape {
    Op op;
    Sender sender;
    bool (*fits)(const Message&);
};

template <typename T>
constexpr Shape ShapeOf(Sender sender) {
    // A lambda without captures converts to a plain function pointer, which lets the table be
    // constexpr. The unpacked value is dropped: only whether it fits matters here.
    return {T::kOp, sender, [](const Message& message) { return Unpack<T>(message).has_value(); }};
}

// A new operation needs a row here, or DecodeShaped refuses it. kReply has none, so replies do not
// pass this way.
constexpr Shape kShapes[] = {
    ShapeOf<OpenManagerRequest>(Sender::kClient),
    ShapeOf<OpenServiceRequest>(Sender::kClient),
    ShapeOf<CreateServiceRequest>(Sender::kClient),
    ShapeOf<DeleteServiceRequest>(Sender::kClient),
    ShapeOf<QueryStatusRequest>(Sender::kClient),
    ShapeOf<ControlRequest>(Sender::kClient),
    ShapeOf<StartRequest>(Sender::kClient),
    ShapeOf<CloseRequest>(Sender::kClient),
    ShapeOf<EnumerateRequest>(Sender::kClient),
    ShapeOf<QueryConfigRequest>(Sender::kClient),
    ShapeOf<ChangeConfigRequest>(Sender::kClient),
    ShapeOf<DisplayNameRequest>(Sender::kClient),
    ShapeOf<EnumDependentsRequest>(Sender::kClient),
    ShapeOf<KeyNameRequest>(Sender::kClient),
    ShapeOf<QueryConfig2Request>(Sender::kClient),
    ShapeOf<ChangeConfig2Request>(Sender::kClient),
    ShapeOf<ShutdownManagerRequest>(Sender::kClient),
    ShapeOf<QueryUsageRequest>(Sender::kClient),
    ShapeOf<TableRequest>(Sender::kClient),
    ShapeOf<kvstore::RegOpenKey>(Sender::kClient),
    ShapeOf<kvstore::RegQueryValue>(Sender::kClient),
    ShapeOf<kvstore::RegEnumKey>(Sender::kClient),
    ShapeOf<kvstore::RegEnumValue>(Sender::kClient),
    ShapeOf<kvstore::EventReport>(Sender::kClient),
    ShapeOf<kvstore::EventRead>(Sender::kClient),
    ShapeOf<HostHello>(Sender::kHost),
    ShapeOf<HostStatus>(Sender::kHost),
    ShapeOf<HostStarted>(Sender::kHost),
    ShapeOf<HostControlDone>(Sender::kHost),
    ShapeOf<HostStart>(Sender::kDaemon),
    ShapeOf<HostControl>(Sender::kDaemon),
};

std::optional<Message> DecodeShaped(std::string_view payload, Sender sender) {
    auto message = DecodePayload(payload);
    if (!message) {
        return std::nullopt;
    }
    for (const Shape& shape : kShapes) {
        // Both must match: HostStatus from a client finds no row and is refused just like an
        // unknown operation.
        if (shape.op == message->op && shape.sender == sender) {
            return shape.fits(*message) ? std::move(message) : std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

size_t PayloadSize(const Message& message) {
    // The 12 bytes are the operation and the two counts. One number and the string "abc" give 12 +
    // 4 + 4 + 3 = 23. Keep this in step with Encode.
    size_t size = 12 + 4 * message.nums.size();
    for (const std::string& s : message.strs) {
        size += 4 + s.size();
    }
    return size;
}

std::string Encode(const Message& message) {
    std::string payload;
    PutU32(payload, static_cast<uint32_t>(message.op));
    PutU32(payload, static_cast<uint32_t>(message.nums.size()));
    for (uint32_t n : message.nums) {
        PutU32(payload, n);
    }
    PutU32(payload, static_cast<uint32_t>(message.strs.size()));
    for (const std::string& s : message.strs) {
        PutU32(payload, static_cast<uint32_t>(s.size()));
        payload += s;
    }
    // The payload is built first because the header carries its length. No limit is checked here;
    // WriteFrame does that beforehand.
    std::string frame;
    frame.reserve(kHeaderSize + payload.size());
    PutU32(frame, kMagic);
    PutU32(frame, kVersion);
    PutU32(frame, static_cast<uint32_t>(payload.size()));
    frame += payload;
    return frame;
}

std::optional<size_t> DecodeHeader(std::string_view header) {
    Reader reader(header);
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t length = 0;
    if (!reader.U32(magic) || !reader.U32(version) || !reader.U32(length) || magic != kMagic ||
        version != kVersion || length > kMaxPayload) {
        return std::nullopt;
    }
    // A length of 0 is a valid result, distinct from nullopt.
    return length;
}

std::optional<Message> DecodePayload(std::string_view payload) {
    if (payload.size() > kMaxPayload) {
        return std::nullopt;
    }
    Reader reader(payload);
    Message message;
    uint32_t op = 0;
    uint32_t count = 0;
    // The count is checked before the resize below. If 8 bytes are left and the count says 1000,
    // CanHold allows only 2 and the message is refused with nothing allocated.
    if (!reader.U32(op) || !reader.U32(count) || count > kMaxNumbers || !reader.CanHold(count)) {
        return std::nullopt;
    }
    // The enum has a fixed underlying type, so even an unknown number is a valid value to hold;
    // the shape table turns it away later.
    message.op = static_cast<Op>(op);
    message.nums.resize(count);
    for (uint32_t& n : message.nums) {
        if (!reader.U32(n)) {
            return std::nullopt;
        }
    }
    // The four-byte minimum holds for strings too: an empty one still has its length.
    if (!reader.U32(count) || count > kMaxStrings || !reader.CanHold(count)) {
        return std::nullopt;
    }
    message.strs.resize(count);
    for (std::string& s : message.strs) {
        uint32_t length = 0;
        if (!reader.U32(length) || !reader.Bytes(length, s)) {
            return std::nullopt;
        }
    }
    if (!reader.AtEnd()) {
        return std::nullopt;
    }
    return message;
}

std::optional<Message> DecodeRequest(std::string_view payload) {
    return DecodeShaped(payload, Sender::kClient);
}

std::optional<Message> DecodeHostMessage(std::string_view payload) {
    return DecodeShaped(payload, Sender::kHost);
}

std::optional<Message> DecodeDaemonToHost(std::string_view payload) {
    return DecodeShaped(payload, Sender::kDaemon);
}

std::optional<uint32_t> ReplyError(const Message& reply) {
    if (reply.op != Op::kReply) {
        return std::nullopt;
    }
    FieldReader reader(reply);
    ErrorReply head;
    ErrorReply::Fields(head, reader);
    // Ok, not Done: a longer reply has more fields after the error, and they must not count as a
    // failure.
    return reader.Ok() ? std::optional<uint32_t>(head.error) : std::nullopt;
}

bool WriteFrame(int fd, const Message& message, bool* sent) {
    if (sent != nullptr) {
        *sent = false;
    }
    if (PayloadSize(message) > kMaxPayload) {
        return false;
    }
    const std::string frame = Encode(message);
    size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE that
        // could end the process.
        const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
        // Set after the first partial send, so a caller seeing false can tell an untouched stream
        // from one cut inside a frame.
        if (sent != nullptr) {
            *sent = true;
        }
    }
    return true;
}

namespace {

bool ReadExactly(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, buffer + done, size - done, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the stream. It is reported like an error, and bytes already read are
        // not handed back as a count.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> ReadFrame(int fd, bool* bad) {
    if (bad != nullptr) {
        *bad = false;
    }
    char header[kHeaderSize];
    // A stream that ends before a whole header leaves `bad` false, even if some header bytes came.
    if (!ReadExactly(fd, header, sizeof header)) {
        return std::nullopt;
    }
    const auto length = DecodeHeader(std::string_view(header, sizeof header));
    if (!length) {
        if (bad != nullptr) {
            *bad = true;
        }
        return std::nullopt;
    }
    // The buffer grows with what arrives: a peer that announces a long frame and sends
    // little of it holds no more memory than it sent.
    std::string payload;
    char chunk[16384];
    while (payload.size() < *length) {
        // Never asks beyond this frame, or the next one's header would be swallowed. A length of
        // 40000 is read as 16384, 16384 and 7232.
        const size_t want = std::min(sizeof chunk, *length - payload.size());
        if (!ReadExactly(fd, chunk, want)) {
            if (bad != nullptr) {
                *bad = true;  // truncated: the peer went away in the middle of a frame
            }
            return std::nullopt;
        }
        payload.append(chunk, want);
    }
    return payload;
}

std::string SocketPath(const std::string& root) {
    return root + "/scm.sock";
}

}  // namespace kvscm
