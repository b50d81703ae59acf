// Command blocks of arbitrary bytes through the service's dispatch checks and,
// for those that pass, the worker's steps against a small database made from
// two example MIFs: listings, values, rows, registrations, installs and
// deletes, without a process or a channel. Nothing may crash, read or write
// outside the block and its confirm buffer, leak, or leave a command pending;
// a refused block carries its status, and one too short for a header is not
// written at all.
//
// Input: byte 0 holds switches, byte 1 picks the command code, bytes 2-3 the
// confirm buffer's length (little-endian); the rest is the block. Unless a
// switch keeps the input's own field, the header is made as a client makes it:
// the code picked, the level check, the block's and confirm buffer's real
// lengths and a management handle of the right process.
//   bits 0-1  handle: 0 good, 1 registered without routines, 2 the block's own,
//             3 good but sent from another process
//   bit 2     keep the block's level check     bit 3  keep the block's code
//   bit 4     keep the block's command length  bit 5  confirm buffer without memory
//   bit 6     keep the block's confirm length
// KAVEL_FUZZ_SEEDS=DIR writes a seed for every command code into DIR.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavel/core/sl_access.h"
#include "kavel_world.h"

namespace {

using namespace kavel_fuzz;

constexpr std::uint32_t kClient = 4321, kOther = 4322;

void write_seeds(const std::string& dir) {
    for (std::size_t i = 0; i < k_code_count; ++i) {
        std::vector<std::uint8_t> in = {0, static_cast<std::uint8_t>(i), 0x00, 0x04};
        const auto b = sample_block(k_codes[i], 0);
        in.insert(in.end(), b.begin(), b.end());
        write_seed(dir, "code-" + std::to_string(k_codes[i]), in);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start("kavel_dispatch_fuzz");
    if (const char* dir = std::getenv("KAVEL_FUZZ_SEEDS")) write_seeds(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t flags = data[0];
    const std::uint32_t confirm_len = data[2] | (data[3] << 8);
    std::vector<std::uint8_t> block(data + 4, data + size);
    // Exactly as long as their spans: the sanitizer sees every byte past them.
    std::vector<std::uint8_t> confirm(confirm_len, 0);

    // The client's two registrations, made again only after an input changed
    // what the client has registered.
    static std::uint32_t good = 0, mute = 0;
    if (!good) {
        good = register_mgmt(kClient, 0x51);
        mute = register_mgmt(kClient, 0);
    }
    std::uint32_t pid = kClient;
    if (block.size() >= CB_HEADER_SIZE) {
        switch (flags & 3) {
        case 0: cb_put(block, CB_MGMT_HANDLE, good); break;
        case 1: cb_put(block, CB_MGMT_HANDLE, mute); break;
        case 2: break;
        default: cb_put(block, CB_MGMT_HANDLE, good), pid = kOther; break;
        }
        if (!(flags & 4)) cb_put(block, CB_LEVEL_CHECK, SL_LEVEL_CHECK_A);
        if (!(flags & 8)) cb_put(block, CB_COMMAND, k_codes[data[1] % k_code_count]);
        if (!(flags & 16)) cb_put(block, CB_LENGTH, static_cast<std::uint32_t>(block.size()));
        if (!(flags & 64)) cb_put(block, CB_CONFIRM_LENGTH, confirm_len);
    }
    const std::vector<std::uint8_t> before = block;
    const std::uint32_t code = cb_get(block, CB_COMMAND);

    sl_cmd cmd{nullptr, block, confirm};
    if (flags & 32) cmd.confirm = zel::bytes_mut(static_cast<std::uint8_t*>(nullptr), confirm.size());
    const std::uint32_t status = dispatch_command(cmd, pid);

    if (before.size() < CB_HEADER_SIZE) {
        if (status != SL_BAD_BUFFER || block != before) std::abort();
    } else if (status != SL_OK && cb_get(block, CB_STATUS) != status) {
        std::abort();
    }
    drain();
    if (code >> 8 == 1 || code == CMD_REGISTER_CI || code == CMD_UNREGISTER_CI) {
        forget(kClient);
        drain();
        good = mute = 0;
    }
    if (status == SL_OK && sl_is_changing_command(code)) reset_database();
    return 0;
}
