/* Lumora: the client library of the DMI service layer (Kavel).
 *
 * A management application builds DMI command blocks (a 64-byte header of
 * 32-bit little-endian fields and the command's own fields) and hands them to
 * lumora_command. Lumora finds the service, connects on first use, carries the
 * block to the service in a shared-memory call section and, when the service
 * has finished with it, copies the answer back into the caller's block and calls
 * the confirm function on Lumora's own thread.
 *
 * Command codes, status codes and the fields of each command and answer are
 * not repeated here: protocol/codes.h, protocol/block.h and protocol/event.h
 * of the source tree give them (docs/lumora.md has a worked example).
 *
 * Memory of a block given to lumora_command: the command block, its command
 * length (offset 8) long, immediately followed by its confirm buffer, confirm
 * buffer length (offset 28) bytes; 0 for commands without an answer. The caller
 * keeps that memory alive and leaves it alone until the confirm function has run
 * for it. Lumora copies the block when it is sent, so CMD_UNREGISTER_MGMT's block
 * (which gets no confirm) may be reused as soon as the call returns.
 *
 * 32-bit routine fields. Command blocks have 32-bit fields where the service's
 * original platform kept the addresses of a client's functions (the confirm
 * and indication functions of CMD_REGISTER_MGMT at offsets 64 and 68). A
 * function pointer does not fit them, so they carry tokens: ask Lumora for the
 * token of a function (lumora_confirm_token, lumora_indication_token) and store
 * the token in the field. Tokens are meaningful to this process only; 0 means
 * "no function". Lumora maps a token back, and refuses one it did not issue,
 * when it calls the function.
 *
 * Which confirm function runs: the one the service names in its completion (the
 * registration's confirm function); for a command the service ended at once, or
 * completed without naming one, the confirm function registered for the block's
 * management handle (offset 12), else that of the most recent registration, else
 * (for CMD_REGISTER_MGMT itself) the token at offset 64 of the block.
 *
 * Threads. One Lumora thread receives everything the service sends: it runs
 * every confirm, indication and text function, one at a time, in the order the
 * service's messages arrive. lumora_command may be called from any thread,
 * also from inside a callback; from a callback it does not connect (that would
 * wait for Lumora's own thread): while disconnected such a command is answered
 * with LUMORA_E_NO_SERVICE and confirmed with LUMORA_STATUS_NO_SERVICE.
 *
 * Where the service is found: the service's window endpoint (class "Kavel",
 * title "DMI Service Layer 01.03.02") and its status file (ZEL_RUNTIME_DIR,
 * else RUNTIME_DIRECTORY, else /run/zel, file kavel.status).
 *
 * Restarts. When the service ends (Lumora watches its process) every command in
 * progress is confirmed with status LUMORA_STATUS_NO_SERVICE and the library
 * disconnects; the next lumora_command connects again, to the new service
 * process. Registrations do not survive a restart: register again after a
 * LUMORA_STATUS_NO_SERVICE.
 */
#ifndef LUMORA_H
#define LUMORA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the library's functions. */
#define LUMORA_OK 0
#define LUMORA_E_NO_SERVICE (-1)  /* the service is not running, or did not accept the connect */
#define LUMORA_E_BAD_BLOCK (-2)   /* null block, command length below 64, or lengths too large */
#define LUMORA_E_NO_MEMORY (-3)   /* no call section could be made */
#define LUMORA_E_SEND (-4)        /* the command could not be posted to the service */
#define LUMORA_E_THREAD (-5)      /* Lumora's thread could not be started */
#define LUMORA_E_BUSY (-6)        /* the service runs, but its queue stayed full for LUMORA_SEND_WAIT_MS */

/* How long a send waits for room when the service's queue is full (it holds
 * 10 messages; the service reads them as fast as it can take them). */
#define LUMORA_SEND_WAIT_MS 5000

/* Status Lumora writes at offset 44 of a block it confirms itself: the service
 * could not be reached, or ended before it answered. Not a status of the
 * service's own table. */
#define LUMORA_STATUS_NO_SERVICE 0x6010u
/* Status of a block Lumora confirms itself because the service's queue stayed
 * full for LUMORA_SEND_WAIT_MS (LUMORA_E_BUSY): the service runs but is
 * overloaded; the command did not reach it and may be sent again. */
#define LUMORA_STATUS_BUSY 0x6011u

/* Largest command length and confirm buffer length lumora_command accepts. */
#define LUMORA_MAX_COMMAND (1u << 20)
#define LUMORA_MAX_CONFIRM (1u << 20)

/* Called once per command with the caller's block, now carrying the status
 * (offset 44), the confirm count (offset 40) and the filled confirm buffer. */
typedef void (*lumora_confirm_fn)(void* block);
/* Called for every indication with the event block (its length at offset 8).
 * The block lies in a shared section that Lumora returns to the service when
 * the function returns: copy what you keep. */
typedef void (*lumora_indication_fn)(void* event_block);
/* Called for every text the service sends (the MIF compiler's messages during
 * an install), NUL-terminated, valid during the call. */
typedef void (*lumora_text_fn)(const char* text, void* context);

/* The token of a function for offset 64 (confirm) or 68 (indication) of
 * CMD_REGISTER_MGMT. The same function always gets the same token; a null
 * function gets 0. */
uint32_t lumora_confirm_token(lumora_confirm_fn fn);
uint32_t lumora_indication_token(lumora_indication_fn fn);

/* Sets (or with a null fn, removes) the text function. */
void lumora_set_text_function(lumora_text_fn fn, void* context);

/* The command entry. Sends the command and returns at once.
 *   LUMORA_OK: the command went to the service; its confirm function will be
 *   called exactly once (never for CMD_UNREGISTER_MGMT).
 *   Any other result: the command did not go out. The block is then confirmed
 *   all the same, on Lumora's thread, with status LUMORA_STATUS_NO_SERVICE
 *   (LUMORA_STATUS_BUSY for LUMORA_E_BUSY), except for LUMORA_E_BAD_BLOCK and
 *   LUMORA_E_THREAD (not confirmed).
 *   A full service queue is waited for (up to LUMORA_SEND_WAIT_MS), so the call
 *   may block that long when the service is flooded. */
int lumora_command(void* block);

/* Listings that grow. A component, group or attribute listing (CMD_LIST_COMPONENT
 * to CMD_LIST_NEXT_ATTRIBUTE, not the description and pragma texts) whose first
 * record does not fit its confirm buffer is answered with status 512 and no
 * record. Sent with lumora_command_growing instead of lumora_command, such an
 * answer is not confirmed: Lumora calls `grow` (on its own thread) with the
 * block, which already carries the service's answer, and the confirm buffer
 * length it suggests (twice the current one, at least 4096, at most
 * LUMORA_MAX_CONFIRM). `grow` returns a block holding the same command with a
 * confirm buffer of that length or more (memory of the caller, under the same
 * rules as for lumora_command; it may be the same memory, enlarged), or null.
 * Lumora sends the returned block the same way, and the confirm function then
 * runs once, for that block: with its answer, or with LUMORA_STATUS_NO_SERVICE
 * when it could not be sent, or with 512 when it is not a valid block. With a
 * null result, or a confirm buffer already at LUMORA_MAX_CONFIRM, the block is
 * confirmed with its 512. Other commands behave as with lumora_command. */
typedef void* (*lumora_grow_fn)(void* block, uint32_t confirm_length, void* context);
int lumora_command_growing(void* block, lumora_grow_fn grow, void* context);

/* Connects now (lumora_command connects on demand). LUMORA_OK when connected. */
int lumora_connect(void);
/* 1 while connected to a running service, else 0. */
int lumora_connected(void);
/* Process id of the service Lumora is connected to, 0 when none. */
int32_t lumora_service_pid(void);
/* Tells the service this process is gone, confirms the commands still in
 * progress with LUMORA_STATUS_NO_SERVICE and stops Lumora's thread. The library
 * may be used again afterwards. Called from a Lumora callback it does nothing. */
void lumora_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMORA_H */
