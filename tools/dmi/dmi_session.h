// The client side of the dmi tool's online commands: one synchronous session
// with a running Kavel over Lumora, the command blocks it sends, and the small
// pieces every online command needs to read an answer or name a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumora.h"
#include "platform/bytes.h"
#include "protocol/block.h"

// Exit status of every online command.
constexpr int DMI_EXIT_FAILED = 1;      // the service answered with a failure status
constexpr int DMI_EXIT_USAGE = 2;       // bad usage
constexpr int DMI_EXIT_NO_SERVICE = 3;  // the service is not running or cannot be reached

// A command block followed by its confirm buffer, as lumora_command takes it.
struct DmiBlock {
    std::vector<std::uint8_t> bytes;
    std::uint32_t cmd_len;
    DmiBlock(std::uint32_t code, std::uint32_t cmd_len, std::uint32_t confirm_len, std::uint32_t handle);
    zel::bytes_mut block() { return {bytes.data(), cmd_len}; }
    zel::bytes_view confirm() const { return {bytes.data() + cmd_len, bytes.size() - cmd_len}; }
    void put(std::uint32_t off, std::uint32_t v) { zel::put_le32(block(), off, v); }
    std::uint32_t get(std::uint32_t off) { return zel::get_le32(block(), off).value_or(0); }
    std::uint32_t status() { return get(CB_STATUS); }
    std::uint32_t count() { return get(CB_CONFIRM_COUNT); }
    // Clears the status and count the service wrote, before the block goes again.
    void clear_status() {
        put(CB_CONFIRM_COUNT, 0);
        put(CB_STATUS, 0);
    }
    // Clears the whole answer, confirm buffer included.
    void reset_answer();
};

// A 32-bit field of an answer; 0 where it lies outside.
inline std::uint32_t dmi_u32(zel::bytes_view b, std::size_t off) { return zel::get_le32(b, off).value_or(0); }

// A word of the command line as a component, group or attribute id (1 to 2^32-1).
std::optional<std::uint32_t> dmi_as_id(const std::string& word);

// The name of an attribute data type code ("?" for an unknown one).
const char* dmi_type_name(std::uint32_t type);

// "NAME (status N)" for a command status.
std::string dmi_status_text(std::uint32_t status);
// What a command that found the service busy (its queue full past Lumora's wait) says.
std::string dmi_busy_text();
// Whether the service lets this process change what it holds (root, the service's
// own user, or a member of its admin group): tells a refusal of the sender from one
// of the command.
bool dmi_may_change();

// Prints each text the service sends (the compiler's messages) on stderr.
void dmi_text_to_stderr(const char* text, void* context);

// What the command families do differently with one session.
struct DmiSessionStyle {
    std::chrono::seconds answer_wait{90};
    const char* no_answer = "the service did not answer within 90 seconds";
    // One text for a service that went away, whether the command went out or
    // not; null tells the two apart.
    const char* stopped = nullptr;
    std::uint32_t last_request = 1110;  // command handles count up from here
    std::string (*status_text)(std::uint32_t) = dmi_status_text;
    lumora_text_fn on_text = nullptr;              // null: texts are dropped
    lumora_indication_fn on_indication = nullptr;  // null: no indications wanted
};

// Register, send blocks one at a time and wait for each confirm, unregister.
// Every failure is printed as "dmi COMMAND: ..." and comes back as the exit code.
class DmiSession {
public:
    explicit DmiSession(const char* command, const DmiSessionStyle& style = {}) : command_(command), style_(style) {}
    ~DmiSession() { close(); }
    DmiSession(const DmiSession&) = delete;
    DmiSession& operator=(const DmiSession&) = delete;

    // Connects and registers: 0, or the exit code after a message.
    int open();
    void close();
    std::uint32_t handle() const { return handle_; }
    const char* command() const { return command_; }

    // Sends a block and waits for its confirm: 0, or the exit code after a
    // message when the service could not be reached or did not answer.
    int send(DmiBlock& b);

    // Prints "WHAT: STATUS TEXT" and returns DMI_EXIT_FAILED. A "group not
    // found" or "attribute not found" about the component and group named with
    // about() is first checked: when the component (or the group) itself is
    // missing, that is what the message names.
    int failed(const std::string& what, std::uint32_t status);

    // The component and group (0: none) the command is about.
    void about(std::uint32_t component, std::uint32_t group = 0) {
        component_ = component;
        group_ = group;
    }

private:
    const char* command_;
    DmiSessionStyle style_;
    std::uint32_t handle_ = 0;
    std::uint32_t request_id_ = style_.last_request;
    std::uint32_t component_ = 0, group_ = 0;
};

// Looks for the record named `word` (exactly) in the listing that `b` asks
// for, sending it again while the service answers SL_MORE_DATA with records
// (it wrote the last id listed back into the block, so each round goes on
// after it). A record is `record` bytes, with the id at 0 and the offset of
// its name at `name_at`. Returns the exit code when the service could not be
// asked; else 0, with `id` set when the name was found and `status` the last
// answer when it was not.
// With `all` the whole listing is read and every id of that name collected.
int dmi_find_named(DmiSession& s, DmiBlock& b, std::uint32_t record, std::uint32_t name_at, const std::string& word,
                   std::optional<std::uint32_t>& id, std::uint32_t& status, std::vector<std::uint32_t>* all = nullptr);

// Refuses a name that several components (groups, attributes) carry:
// "'X' names 4 components (ids 2, 3, 4, 5); give the id ..." and DMI_EXIT_FAILED.
int dmi_ambiguous(const char* command, const char* what, const std::string& word,
                  const std::vector<std::uint32_t>& ids);
