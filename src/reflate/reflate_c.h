/* C entry points of the reflate library, driven by the deflate precompressor.
 *
 * raw2hif turns a raw deflate stream into its decompressed data plus restore
 * information; hif2raw turns the two back into the identical deflate stream.
 * Both are driven by a loop: call *_Loop, look at the result, and hand the
 * buffer that the result asks for with *_addbuf.
 *
 * raw2hif_Loop results:
 *   0  finished: read raw2hif_getoutlen (restore information bytes in the
 *      current information buffer) and raw2hif_getou2len (decompressed bytes
 *      in the current data buffer), then stop
 *   1  needs more deflate input: addbuf(input, n); n == 0 ends the input
 *   2  the information buffer is full (or none was given yet): read
 *      getoutlen, then addbuf a new information buffer
 *   3  the data buffer is full (or none was given yet): read getou2len, then
 *      addbuf a new data buffer
 *   >3 as 2;  <0 error: the stream cannot be represented (it stays raw)
 * hif2raw_Loop results:
 *   0  finished: read hif2raw_getoutlen (rebuilt bytes in the current output
 *      buffer), then stop
 *   1  needs more restore information: addbuf(info, n); n == 0 ends it
 *   2  the output buffer is full (or none was given yet): read getoutlen,
 *      then addbuf a new output buffer
 *   3  needs more decompressed data: addbuf(data, n); n == 0 ends it
 *   >3 as 2;  <0 error: damaged restore information or data
 * A negative length from getoutlen/getou2len counts as 0. Buffers handed
 * with addbuf must stay valid until the next Loop call returns.
 * hif2raw takes the decompressed data as raw2hif handed it out: for a stream
 * with a preset window (raw2hif_SetWindow) the window's bytes, then the
 * stream's plaintext; its restore information records the window's length.
 * It asks for data until a buffer of length 0 ends it (information written
 * by older versions, which records the data's length, stops asking at that
 * length), so the caller must hand exactly the data raw2hif handed out.
 * The level (1-9) of *_Init only steers prediction; rebuilding depends on
 * nothing but the restore information and the decompressed data.
 * Handles are independent: distinct handles may be used from distinct
 * threads at the same time.
 */
#ifndef ZARNU_REFLATE_C_H
#define ZARNU_REFLATE_C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* raw2hif_Alloc(void);
void raw2hif_Free(void* handle);
void raw2hif_Init(void* handle, int32_t level);
int32_t raw2hif_Loop(void* handle);
int32_t raw2hif_getoutlen(void* handle);
int32_t raw2hif_getou2len(void* handle);
void raw2hif_addbuf(void* handle, void* buffer, int32_t length);
/* With verify 0 raw2hif leaves out its own check that the restore
 * information rebuilds the input (it is on after raw2hif_Alloc). Only for a
 * caller that proves every result it keeps with hif2raw, or discards it:
 * unchecked information must never be stored. Kept across raw2hif_Init. */
void raw2hif_SetVerify(void* handle, int32_t verify);
/* A preset window for the next stream of the handle: the length bytes of
 * plaintext the encoder had already seen before the stream's first byte (a
 * piece cut from a longer stream at a block boundary, with the bytes before
 * it), which the stream's matches may reach back into. Call it after
 * raw2hif_Init (which clears it) and before the first raw2hif_Loop; the
 * bytes are read in place and must stay valid until Loop returned 0 or an
 * error. The decompressed data handed out (getou2len) then begins with the
 * window's bytes, followed by the stream's plaintext, and the restore
 * information records the window's length. A length below 0 or above 32768
 * (or a null window with a positive length) makes the next Loop return an
 * error. Length 0: no window. */
void raw2hif_SetWindow(void* handle, const void* window, int32_t length);
/* After raw2hif_Loop returned 0: 0 when raw2hif_Init with any other level
 * (1-9) would have given the same restore information, so a caller
 * searching the level for the smallest information can stop; 1 when the
 * level may have mattered, and in every other state. */
int32_t raw2hif_LevelMatters(void* handle);
/* After raw2hif_Loop returned 0: 0 when the model predicted every token and
 * block end of the stream's first 160 KiB of plaintext (all of a shorter
 * stream) without a miss. On that part another level can then only lead
 * to another model without a miss, whose information codes the same steps
 * and differs in a byte or two of the header's model fields. 1 otherwise,
 * and in every other state. */
int32_t raw2hif_Missed(void* handle);

void* hif2raw_Alloc(void);
void hif2raw_Free(void* handle);
void hif2raw_Init(void* handle, int32_t level);
int32_t hif2raw_Loop(void* handle);
int32_t hif2raw_getoutlen(void* handle);
void hif2raw_addbuf(void* handle, void* buffer, int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* ZARNU_REFLATE_C_H */
