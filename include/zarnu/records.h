/* Per-stream records shared by the host and plug-ins.
 *
 * These layouts are fixed: little-endian, no padding. They are written to no
 * file but cross the plug-in boundary by reference, so their sizes are
 * checked at compile time on both sides.
 */
#ifndef ZARNU_RECORDS_H
#define ZARNU_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* One stream found while encoding (36 bytes). */
typedef struct TEncodeSI {
  uint32_t ActualPosition; /* first compressed byte, offset in the chunk buffer */
  uint32_t StorePosition;  /* decompressed data, offset in the slot output */
  uint32_t OriginalSize;   /* compressed bytes */
  uint32_t UnpackedSize;   /* decompressed bytes */
  uint32_t InfoPosition;   /* restore information, offset in the slot output; 0 if none */
  uint32_t InfoSize;       /* restore information length; 0 if none */
  uint32_t Checksum;       /* CRC-32 of the OriginalSize compressed bytes */
  uint8_t ID;              /* precompressor index in the set */
  uint8_t Codec;           /* codec index within that precompressor */
  uint8_t Option;          /* option that reproduces the stream (Status 1 or 3) */
  uint8_t Status;          /* 0 found, 1 option known, 2 not reproducible, 3 reproduced */
  uint32_t Reserved;       /* the precompressor's own use between scan and verify */
} TEncodeSI;

/* One stream while decoding (12 bytes). */
typedef struct TDecodeSI {
  uint32_t Position; /* stored bytes, offset in the block's payload buffer */
  uint32_t Size;     /* in: stored bytes; out: restored original bytes */
  uint8_t ID;
  uint8_t Codec;
  uint8_t Option;
  uint8_t Reserved;
} TDecodeSI;

/* A candidate stream announced by one precompressor for another (24 bytes). */
typedef struct TCandidateSI {
  int64_t Position; /* absolute input position of the first compressed byte */
  uint32_t OldSize; /* compressed size */
  uint32_t NewSize; /* decompressed size */
  uint8_t ID;       /* precompressor that is to take the stream */
  uint8_t Codec;
  uint8_t Option;
  uint8_t Status; /* 1 when Option is known */
  uint32_t Reserved;
} TCandidateSI;

#pragma pack(pop)

#ifdef __cplusplus
}
static_assert(sizeof(TEncodeSI) == 36, "TEncodeSI is 36 bytes");
static_assert(sizeof(TDecodeSI) == 12, "TDecodeSI is 12 bytes");
static_assert(sizeof(TCandidateSI) == 24, "TCandidateSI is 24 bytes");
#else
_Static_assert(sizeof(TEncodeSI) == 36, "TEncodeSI is 36 bytes");
_Static_assert(sizeof(TDecodeSI) == 12, "TDecodeSI is 12 bytes");
_Static_assert(sizeof(TCandidateSI) == 24, "TCandidateSI is 24 bytes");
#endif

/* Stream status values. */
enum {
  ZARNU_STATUS_FOUND = 0,
  ZARNU_STATUS_OPTION_KNOWN = 1,
  ZARNU_STATUS_FAILED = 2,
  ZARNU_STATUS_REPRODUCED = 3
};

#endif /* ZARNU_RECORDS_H */
