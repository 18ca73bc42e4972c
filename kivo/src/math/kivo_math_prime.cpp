#include "kivo_math_prime.h"

#include <cstring>

#include "kivo_math_modp.h"
#include "kivo_math_montgomery.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"
#include "kivo_random_uniform.h"

namespace kivo::math {

using integer = unbounded_unsigned_integer;

namespace {

// --------------------------------------------------------- the constants

// The published primes, most significant limb first: the field prime of
// Curve25519; p and n of the SEC 2 curves (the r2 variants share p with r1,
// and secp160r2 with secp160k1); p and q of the Brainpool curves; the MODP
// primes of RFC 3526 that the Diffie-Hellman groups do not hold (6144 and
// 8192 bits; the four smaller ones come from those groups).
// 48 tables
const uint32_t curve25519_p[] = {
    0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFED
};
const uint32_t secp112r1_p[] = {
    0x0000DB7C, 0x2ABF62E3, 0x5E668076, 0xBEAD208B
};
const uint32_t secp112r1_n[] = {
    0x0000DB7C, 0x2ABF62E3, 0x5E7628DF, 0xAC6561C5
};
const uint32_t secp112r2_n[] = {
    0x000036DF, 0x0AAFD8B8, 0xD7597CA1, 0x0520D04B
};
const uint32_t secp128r1_p[] = {
    0xFFFFFFFD, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF
};
const uint32_t secp128r1_n[] = {
    0xFFFFFFFE, 0x00000000, 0x75A30D1B, 0x9038A115
};
const uint32_t secp128r2_n[] = {
    0x3FFFFFFF, 0x7FFFFFFF, 0xBE002472, 0x0613B5A3
};
const uint32_t secp160k1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFAC73
};
const uint32_t secp160k1_n[] = {
    0x00000001, 0x00000000, 0x00000000, 0x0001B8FA, 0x16DFAB9A, 0xCA16B6B3
};
const uint32_t secp160r1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF
};
const uint32_t secp160r1_n[] = {
    0x00000001, 0x00000000, 0x00000000, 0x0001F4C8, 0xF927AED3, 0xCA752257
};
const uint32_t secp160r2_n[] = {
    0x00000001, 0x00000000, 0x00000000, 0x0000351E, 0xE786A818, 0xF3A1A16B
};
const uint32_t secp192k1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFEE37
};
const uint32_t secp192k1_n[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0x26F2FC17, 0x0F69466A, 0x74DEFD8D
};
const uint32_t secp192r1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF
};
const uint32_t secp192r1_n[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x99DEF836, 0x146BC9B1, 0xB4D22831
};
const uint32_t secp224k1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFE56D
};
const uint32_t secp224k1_n[] = {
    0x00000001, 0x00000000, 0x00000000, 0x00000000, 0x0001DCE8, 0xD2EC6184, 0xCAF0A971, 0x769FB1F7
};
const uint32_t secp224r1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0x00000000, 0x00000001
};
const uint32_t secp224r1_n[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF16A2, 0xE0B8F03E, 0x13DD2945, 0x5C5C2A3D
};
const uint32_t secp256k1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFC2F
};
const uint32_t secp256k1_n[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xBAAEDCE6, 0xAF48A03B, 0xBFD25E8C, 0xD0364141
};
const uint32_t secp256r1_p[] = {
    0xFFFFFFFF, 0x00000001, 0x00000000, 0x00000000, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF
};
const uint32_t secp256r1_n[] = {
    0xFFFFFFFF, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xBCE6FAAD, 0xA7179E84, 0xF3B9CAC2, 0xFC632551
};
const uint32_t secp384r1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF,
    0x00000000, 0x00000000, 0xFFFFFFFF
};
const uint32_t secp384r1_n[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xC7634D81, 0xF4372DDF, 0x581A0DB2,
    0x48B0A77A, 0xECEC196A, 0xCCC52973
};
const uint32_t secp521r1_p[] = {
    0x000001FF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF
};
const uint32_t secp521r1_n[] = {
    0x000001FF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFA,
    0x51868783, 0xBF2F966B, 0x7FCC0148, 0xF709A5D0, 0x3BB5C9B8, 0x899C47AE, 0xBB6FB71E, 0x91386409
};
const uint32_t brainpoolP160r1_p[] = {
    0xE95E4A5F, 0x737059DC, 0x60DFC7AD, 0x95B3D813, 0x9515620F
};
const uint32_t brainpoolP160r1_q[] = {
    0xE95E4A5F, 0x737059DC, 0x60DF5991, 0xD4502940, 0x9E60FC09
};
const uint32_t brainpoolP192r1_p[] = {
    0xC302F41D, 0x932A36CD, 0xA7A34630, 0x93D18DB7, 0x8FCE476D, 0xE1A86297
};
const uint32_t brainpoolP192r1_q[] = {
    0xC302F41D, 0x932A36CD, 0xA7A3462F, 0x9E9E916B, 0x5BE8F102, 0x9AC4ACC1
};
const uint32_t brainpoolP224r1_p[] = {
    0xD7C134AA, 0x26436686, 0x2A183025, 0x75D1D787, 0xB09F0757, 0x97DA89F5, 0x7EC8C0FF
};
const uint32_t brainpoolP224r1_q[] = {
    0xD7C134AA, 0x26436686, 0x2A183025, 0x75D0FB98, 0xD116BC4B, 0x6DDEBCA3, 0xA5A7939F
};
const uint32_t brainpoolP256r1_p[] = {
    0xA9FB57DB, 0xA1EEA9BC, 0x3E660A90, 0x9D838D72, 0x6E3BF623, 0xD5262028, 0x2013481D, 0x1F6E5377
};
const uint32_t brainpoolP256r1_q[] = {
    0xA9FB57DB, 0xA1EEA9BC, 0x3E660A90, 0x9D838D71, 0x8C397AA3, 0xB561A6F7, 0x901E0E82, 0x974856A7
};
const uint32_t brainpoolP320r1_p[] = {
    0xD35E4720, 0x36BC4FB7, 0xE13C785E, 0xD201E065, 0xF98FCFA6, 0xF6F40DEF, 0x4F92B9EC, 0x7893EC28, 0xFCD412B1,
    0xF1B32E27
};
const uint32_t brainpoolP320r1_q[] = {
    0xD35E4720, 0x36BC4FB7, 0xE13C785E, 0xD201E065, 0xF98FCFA5, 0xB68F12A3, 0x2D482EC7, 0xEE8658E9, 0x8691555B,
    0x44C59311
};
const uint32_t brainpoolP384r1_p[] = {
    0x8CB91E82, 0xA3386D28, 0x0F5D6F7E, 0x50E641DF, 0x152F7109, 0xED5456B4, 0x12B1DA19, 0x7FB71123, 0xACD3A729,
    0x901D1A71, 0x87470013, 0x3107EC53
};
const uint32_t brainpoolP384r1_q[] = {
    0x8CB91E82, 0xA3386D28, 0x0F5D6F7E, 0x50E641DF, 0x152F7109, 0xED5456B3, 0x1F166E6C, 0xAC0425A7, 0xCF3AB6AF,
    0x6B7FC310, 0x3B883202, 0xE9046565
};
const uint32_t brainpoolP512r1_p[] = {
    0xAADD9DB8, 0xDBE9C48B, 0x3FD4E6AE, 0x33C9FC07, 0xCB308DB3, 0xB3C9D20E, 0xD6639CCA, 0x70330871, 0x7D4D9B00,
    0x9BC66842, 0xAECDA12A, 0xE6A380E6, 0x2881FF2F, 0x2D82C685, 0x28AA6056, 0x583A48F3
};
const uint32_t brainpoolP512r1_q[] = {
    0xAADD9DB8, 0xDBE9C48B, 0x3FD4E6AE, 0x33C9FC07, 0xCB308DB3, 0xB3C9D20E, 0xD6639CCA, 0x70330870, 0x553E5C41,
    0x4CA92619, 0x41866119, 0x7FAC1047, 0x1DB1D381, 0x085DDADD, 0xB5879682, 0x9CA90069
};
const uint32_t modp6144[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xC90FDAA2, 0x2168C234, 0xC4C6628B, 0x80DC1CD1, 0x29024E08, 0x8A67CC74, 0x020BBEA6,
    0x3B139B22, 0x514A0879, 0x8E3404DD, 0xEF9519B3, 0xCD3A431B, 0x302B0A6D, 0xF25F1437, 0x4FE1356D, 0x6D51C245,
    0xE485B576, 0x625E7EC6, 0xF44C42E9, 0xA637ED6B, 0x0BFF5CB6, 0xF406B7ED, 0xEE386BFB, 0x5A899FA5, 0xAE9F2411,
    0x7C4B1FE6, 0x49286651, 0xECE45B3D, 0xC2007CB8, 0xA163BF05, 0x98DA4836, 0x1C55D39A, 0x69163FA8, 0xFD24CF5F,
    0x83655D23, 0xDCA3AD96, 0x1C62F356, 0x208552BB, 0x9ED52907, 0x7096966D, 0x670C354E, 0x4ABC9804, 0xF1746C08,
    0xCA18217C, 0x32905E46, 0x2E36CE3B, 0xE39E772C, 0x180E8603, 0x9B2783A2, 0xEC07A28F, 0xB5C55DF0, 0x6F4C52C9,
    0xDE2BCBF6, 0x95581718, 0x3995497C, 0xEA956AE5, 0x15D22618, 0x98FA0510, 0x15728E5A, 0x8AAAC42D, 0xAD33170D,
    0x04507A33, 0xA85521AB, 0xDF1CBA64, 0xECFB8504, 0x58DBEF0A, 0x8AEA7157, 0x5D060C7D, 0xB3970F85, 0xA6E1E4C7,
    0xABF5AE8C, 0xDB0933D7, 0x1E8C94E0, 0x4A25619D, 0xCEE3D226, 0x1AD2EE6B, 0xF12FFA06, 0xD98A0864, 0xD8760273,
    0x3EC86A64, 0x521F2B18, 0x177B200C, 0xBBE11757, 0x7A615D6C, 0x770988C0, 0xBAD946E2, 0x08E24FA0, 0x74E5AB31,
    0x43DB5BFC, 0xE0FD108E, 0x4B82D120, 0xA9210801, 0x1A723C12, 0xA787E6D7, 0x88719A10, 0xBDBA5B26, 0x99C32718,
    0x6AF4E23C, 0x1A946834, 0xB6150BDA, 0x2583E9CA, 0x2AD44CE8, 0xDBBBC2DB, 0x04DE8EF9, 0x2E8EFC14, 0x1FBECAA6,
    0x287C5947, 0x4E6BC05D, 0x99B2964F, 0xA090C3A2, 0x233BA186, 0x515BE7ED, 0x1F612970, 0xCEE2D7AF, 0xB81BDD76,
    0x2170481C, 0xD0069127, 0xD5B05AA9, 0x93B4EA98, 0x8D8FDDC1, 0x86FFB7DC, 0x90A6C08F, 0x4DF435C9, 0x34028492,
    0x36C3FAB4, 0xD27C7026, 0xC1D4DCB2, 0x602646DE, 0xC9751E76, 0x3DBA37BD, 0xF8FF9406, 0xAD9E530E, 0xE5DB382F,
    0x413001AE, 0xB06A53ED, 0x9027D831, 0x179727B0, 0x865A8918, 0xDA3EDBEB, 0xCF9B14ED, 0x44CE6CBA, 0xCED4BB1B,
    0xDB7F1447, 0xE6CC254B, 0x33205151, 0x2BD7AF42, 0x6FB8F401, 0x378CD2BF, 0x5983CA01, 0xC64B92EC, 0xF032EA15,
    0xD1721D03, 0xF482D7CE, 0x6E74FEF6, 0xD55E702F, 0x46980C82, 0xB5A84031, 0x900B1C9E, 0x59E7C97F, 0xBEC7E8F3,
    0x23A97A7E, 0x36CC88BE, 0x0F1D45B7, 0xFF585AC5, 0x4BD407B2, 0x2B4154AA, 0xCC8F6D7E, 0xBF48E1D8, 0x14CC5ED2,
    0x0F8037E0, 0xA79715EE, 0xF29BE328, 0x06A1D58B, 0xB7C5DA76, 0xF550AA3D, 0x8A1FBFF0, 0xEB19CCB1, 0xA313D55C,
    0xDA56C9EC, 0x2EF29632, 0x387FE8D7, 0x6E3C0468, 0x043E8F66, 0x3F4860EE, 0x12BF2D5B, 0x0B7474D6, 0xE694F91E,
    0x6DCC4024, 0xFFFFFFFF, 0xFFFFFFFF
};
const uint32_t modp8192[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xC90FDAA2, 0x2168C234, 0xC4C6628B, 0x80DC1CD1, 0x29024E08, 0x8A67CC74, 0x020BBEA6,
    0x3B139B22, 0x514A0879, 0x8E3404DD, 0xEF9519B3, 0xCD3A431B, 0x302B0A6D, 0xF25F1437, 0x4FE1356D, 0x6D51C245,
    0xE485B576, 0x625E7EC6, 0xF44C42E9, 0xA637ED6B, 0x0BFF5CB6, 0xF406B7ED, 0xEE386BFB, 0x5A899FA5, 0xAE9F2411,
    0x7C4B1FE6, 0x49286651, 0xECE45B3D, 0xC2007CB8, 0xA163BF05, 0x98DA4836, 0x1C55D39A, 0x69163FA8, 0xFD24CF5F,
    0x83655D23, 0xDCA3AD96, 0x1C62F356, 0x208552BB, 0x9ED52907, 0x7096966D, 0x670C354E, 0x4ABC9804, 0xF1746C08,
    0xCA18217C, 0x32905E46, 0x2E36CE3B, 0xE39E772C, 0x180E8603, 0x9B2783A2, 0xEC07A28F, 0xB5C55DF0, 0x6F4C52C9,
    0xDE2BCBF6, 0x95581718, 0x3995497C, 0xEA956AE5, 0x15D22618, 0x98FA0510, 0x15728E5A, 0x8AAAC42D, 0xAD33170D,
    0x04507A33, 0xA85521AB, 0xDF1CBA64, 0xECFB8504, 0x58DBEF0A, 0x8AEA7157, 0x5D060C7D, 0xB3970F85, 0xA6E1E4C7,
    0xABF5AE8C, 0xDB0933D7, 0x1E8C94E0, 0x4A25619D, 0xCEE3D226, 0x1AD2EE6B, 0xF12FFA06, 0xD98A0864, 0xD8760273,
    0x3EC86A64, 0x521F2B18, 0x177B200C, 0xBBE11757, 0x7A615D6C, 0x770988C0, 0xBAD946E2, 0x08E24FA0, 0x74E5AB31,
    0x43DB5BFC, 0xE0FD108E, 0x4B82D120, 0xA9210801, 0x1A723C12, 0xA787E6D7, 0x88719A10, 0xBDBA5B26, 0x99C32718,
    0x6AF4E23C, 0x1A946834, 0xB6150BDA, 0x2583E9CA, 0x2AD44CE8, 0xDBBBC2DB, 0x04DE8EF9, 0x2E8EFC14, 0x1FBECAA6,
    0x287C5947, 0x4E6BC05D, 0x99B2964F, 0xA090C3A2, 0x233BA186, 0x515BE7ED, 0x1F612970, 0xCEE2D7AF, 0xB81BDD76,
    0x2170481C, 0xD0069127, 0xD5B05AA9, 0x93B4EA98, 0x8D8FDDC1, 0x86FFB7DC, 0x90A6C08F, 0x4DF435C9, 0x34028492,
    0x36C3FAB4, 0xD27C7026, 0xC1D4DCB2, 0x602646DE, 0xC9751E76, 0x3DBA37BD, 0xF8FF9406, 0xAD9E530E, 0xE5DB382F,
    0x413001AE, 0xB06A53ED, 0x9027D831, 0x179727B0, 0x865A8918, 0xDA3EDBEB, 0xCF9B14ED, 0x44CE6CBA, 0xCED4BB1B,
    0xDB7F1447, 0xE6CC254B, 0x33205151, 0x2BD7AF42, 0x6FB8F401, 0x378CD2BF, 0x5983CA01, 0xC64B92EC, 0xF032EA15,
    0xD1721D03, 0xF482D7CE, 0x6E74FEF6, 0xD55E702F, 0x46980C82, 0xB5A84031, 0x900B1C9E, 0x59E7C97F, 0xBEC7E8F3,
    0x23A97A7E, 0x36CC88BE, 0x0F1D45B7, 0xFF585AC5, 0x4BD407B2, 0x2B4154AA, 0xCC8F6D7E, 0xBF48E1D8, 0x14CC5ED2,
    0x0F8037E0, 0xA79715EE, 0xF29BE328, 0x06A1D58B, 0xB7C5DA76, 0xF550AA3D, 0x8A1FBFF0, 0xEB19CCB1, 0xA313D55C,
    0xDA56C9EC, 0x2EF29632, 0x387FE8D7, 0x6E3C0468, 0x043E8F66, 0x3F4860EE, 0x12BF2D5B, 0x0B7474D6, 0xE694F91E,
    0x6DBE1159, 0x74A3926F, 0x12FEE5E4, 0x38777CB6, 0xA932DF8C, 0xD8BEC4D0, 0x73B931BA, 0x3BC832B6, 0x8D9DD300,
    0x741FA7BF, 0x8AFC47ED, 0x2576F693, 0x6BA42466, 0x3AAB639C, 0x5AE4F568, 0x3423B474, 0x2BF1C978, 0x238F16CB,
    0xE39D652D, 0xE3FDB8BE, 0xFC848AD9, 0x22222E04, 0xA4037C07, 0x13EB57A8, 0x1A23F0C7, 0x3473FC64, 0x6CEA306B,
    0x4BCBC886, 0x2F8385DD, 0xFA9D4B7F, 0xA2C087E8, 0x79683303, 0xED5BDD3A, 0x062B3CF5, 0xB3A278A6, 0x6D2A13F8,
    0x3F44F82D, 0xDF310EE0, 0x74AB6A36, 0x4597E899, 0xA0255DC1, 0x64F31CC5, 0x0846851D, 0xF9AB4819, 0x5DED7EA1,
    0xB1D510BD, 0x7EE74D73, 0xFAF36BC3, 0x1ECFA268, 0x359046F4, 0xEB879F92, 0x4009438B, 0x481C6CD7, 0x889A002E,
    0xD5EE382B, 0xC9190DA6, 0xFC026E47, 0x9558E447, 0x5677E9AA, 0x9E3050E2, 0x765694DF, 0xC81F56E8, 0x80B96E71,
    0x60C980DD, 0x98EDD3DF, 0xFFFFFFFF, 0xFFFFFFFF
};
struct table {
  const uint32_t* limbs;
  int32_t count;
};
const table well_known[] = {
    {curve25519_p, int32_t(sizeof(curve25519_p) / 4)},
    {secp112r1_p, int32_t(sizeof(secp112r1_p) / 4)},
    {secp112r1_n, int32_t(sizeof(secp112r1_n) / 4)},
    {secp112r2_n, int32_t(sizeof(secp112r2_n) / 4)},
    {secp128r1_p, int32_t(sizeof(secp128r1_p) / 4)},
    {secp128r1_n, int32_t(sizeof(secp128r1_n) / 4)},
    {secp128r2_n, int32_t(sizeof(secp128r2_n) / 4)},
    {secp160k1_p, int32_t(sizeof(secp160k1_p) / 4)},
    {secp160k1_n, int32_t(sizeof(secp160k1_n) / 4)},
    {secp160r1_p, int32_t(sizeof(secp160r1_p) / 4)},
    {secp160r1_n, int32_t(sizeof(secp160r1_n) / 4)},
    {secp160r2_n, int32_t(sizeof(secp160r2_n) / 4)},
    {secp192k1_p, int32_t(sizeof(secp192k1_p) / 4)},
    {secp192k1_n, int32_t(sizeof(secp192k1_n) / 4)},
    {secp192r1_p, int32_t(sizeof(secp192r1_p) / 4)},
    {secp192r1_n, int32_t(sizeof(secp192r1_n) / 4)},
    {secp224k1_p, int32_t(sizeof(secp224k1_p) / 4)},
    {secp224k1_n, int32_t(sizeof(secp224k1_n) / 4)},
    {secp224r1_p, int32_t(sizeof(secp224r1_p) / 4)},
    {secp224r1_n, int32_t(sizeof(secp224r1_n) / 4)},
    {secp256k1_p, int32_t(sizeof(secp256k1_p) / 4)},
    {secp256k1_n, int32_t(sizeof(secp256k1_n) / 4)},
    {secp256r1_p, int32_t(sizeof(secp256r1_p) / 4)},
    {secp256r1_n, int32_t(sizeof(secp256r1_n) / 4)},
    {secp384r1_p, int32_t(sizeof(secp384r1_p) / 4)},
    {secp384r1_n, int32_t(sizeof(secp384r1_n) / 4)},
    {secp521r1_p, int32_t(sizeof(secp521r1_p) / 4)},
    {secp521r1_n, int32_t(sizeof(secp521r1_n) / 4)},
    {brainpoolP160r1_p, int32_t(sizeof(brainpoolP160r1_p) / 4)},
    {brainpoolP160r1_q, int32_t(sizeof(brainpoolP160r1_q) / 4)},
    {brainpoolP192r1_p, int32_t(sizeof(brainpoolP192r1_p) / 4)},
    {brainpoolP192r1_q, int32_t(sizeof(brainpoolP192r1_q) / 4)},
    {brainpoolP224r1_p, int32_t(sizeof(brainpoolP224r1_p) / 4)},
    {brainpoolP224r1_q, int32_t(sizeof(brainpoolP224r1_q) / 4)},
    {brainpoolP256r1_p, int32_t(sizeof(brainpoolP256r1_p) / 4)},
    {brainpoolP256r1_q, int32_t(sizeof(brainpoolP256r1_q) / 4)},
    {brainpoolP320r1_p, int32_t(sizeof(brainpoolP320r1_p) / 4)},
    {brainpoolP320r1_q, int32_t(sizeof(brainpoolP320r1_q) / 4)},
    {brainpoolP384r1_p, int32_t(sizeof(brainpoolP384r1_p) / 4)},
    {brainpoolP384r1_q, int32_t(sizeof(brainpoolP384r1_q) / 4)},
    {brainpoolP512r1_p, int32_t(sizeof(brainpoolP512r1_p) / 4)},
    {brainpoolP512r1_q, int32_t(sizeof(brainpoolP512r1_q) / 4)},
    {modp6144, int32_t(sizeof(modp6144) / 4)},
    {modp8192, int32_t(sizeof(modp8192) / 4)},
};

// The first 2048 primes, 2 .. 17863, sieved once.
struct small_prime_table {
  uint32_t primes[2048];
  small_prime_table() {
    static bool composite[17864];
    int32_t n = 0;
    for (uint32_t i = 2; i <= 17863 && n < 2048; ++i) {
      if (composite[i]) continue;
      primes[n++] = i;
      for (uint32_t j = i * i; j <= 17863; j += i) composite[j] = true;
    }
  }
};

const small_prime_table& small_prime_list() {
  static const small_prime_table table;
  return table;
}

struct round_step {
  int32_t bits;
  int32_t rounds;
};
const round_step round_table[34] = {
    {0, 50},    {160, 34},  {161, 33},  {164, 32},  {167, 31},  {170, 30},  {174, 29},  {178, 28},  {182, 27},
    {186, 26},  {191, 25},  {196, 24},  {202, 23},  {209, 22},  {216, 21},  {223, 20},  {232, 19},  {242, 18},
    {253, 17},  {265, 16},  {279, 15},  {295, 14},  {314, 13},  {335, 12},  {361, 11},  {393, 10},  {431, 9},
    {480, 8},   {543, 7},   {627, 6},   {747, 5},   {927, 4},   {1233, 3},  {1854, 2}};

bool polled(const callback<bool()>& cancel) { return !cancel.empty() && cancel(); }

// Places k bytes at the low end of the limbs (most significant limb first).
void place_low_bytes(integer& out, const uint8_t* bytes, int32_t k) {
  integer::view v = out.limbs();
  const int32_t n = v.count();
  for (int32_t j = 0; j < k; ++j) {
    uint32_t& limb = v[n - 1 - j / 4];
    const int shift = 8 * (j % 4);
    limb = (limb & ~(uint32_t(0xFF) << shift)) | (uint32_t(bytes[j]) << shift);
  }
}

// The shared draw: `next_bytes` fills k bytes for one attempt.
template <class NextBytes>
integer& draw_uniform(integer& out, integer bound, NextBytes next_bytes) {
  const int32_t k = (integer::bit_length(bound.limbs()) + 7) / 8;
  const int32_t w = (8 * k + 63) / 32;
  integer all_ones(w);
  for (int32_t j = 0; j < k; ++j) all_ones.limbs()[w - 1 - j / 4] |= uint32_t(0xFF) << (8 * (j % 4));
  if (out.count() < w) out.reserve_discarding(w);
  integer::fill(out.limbs(), 0);
  array<uint8_t> bytes;
  bytes.resize(k);
  if (integer::compare(bound.limbs(), all_ones.limbs()) == 0) {
    if (k) next_bytes(bytes.mut());
    place_low_bytes(out, bytes.data(), k);
    return out;
  }
  integer m(bound);
  m.add(uint32_t(1));
  integer d(all_ones);
  {
    integer divisor(m);
    d.divide_by(divisor.limbs());
  }
  for (;;) {
    integer::fill(out.limbs(), 0);
    next_bytes(bytes.mut());
    place_low_bytes(out, bytes.data(), k);
    integer divisor(d);
    out.divide_by(divisor.limbs());
    if (integer::compare(out.limbs(), m.limbs()) < 0) return out;
  }
}

void fortuna_fill(array_ref<uint8_t> out) { kivo::random::fortuna::generate(out); }

// The significant big-endian bytes of a limb view.
array<uint8_t> to_byte_array(integer::view v) {
  array<uint8_t> bytes;
  bytes.resize((integer::bit_length(v) + 7) / 8);
  integer::to_bytes(bytes.mut(), v);
  return bytes;
}

}  // namespace

// ============================================================ uniform draw

namespace random::integer {

unbounded_unsigned_integer& draw_in_place(fill_function fill, unbounded_unsigned_integer& out,
                                          unbounded_unsigned_integer bound) {
  return draw_uniform(out, static_cast<unbounded_unsigned_integer&&>(bound), [fill](array_ref<uint8_t> b) { fill(b); });
}

unbounded_unsigned_integer& draw_in_place(kivo::random::uniform::generator& source, unbounded_unsigned_integer& out,
                                          unbounded_unsigned_integer bound) {
  return draw_uniform(out, static_cast<unbounded_unsigned_integer&&>(bound), [&source](array_ref<uint8_t> b) {
    for (uint8_t& x : b) x = uint8_t(source.draw(255));
  });
}

}  // namespace random::integer

namespace prime {

int32_t rounds_for_bits(int32_t bits) {
  int32_t rounds = 50;
  for (const round_step& s : round_table)
    if (s.bits <= bits) rounds = s.rounds;
  return rounds;
}

array_const_ref<uint32_t> small_primes(int32_t count) {
  if (count < 0) count = 0;
  if (count > 2048) count = 2048;
  return array_const_ref<uint32_t>(small_prime_list().primes, count);
}

bool is_well_known_prime(unbounded_unsigned_integer::view value) {
  for (const table& t : well_known)
    if (integer::compare(value, integer::view(const_cast<uint32_t*>(t.limbs), t.count)) == 0) return true;
  const integer::view groups[4] = {modp::group1536::prime(), modp::group2048::prime(), modp::group3072::prime(),
                                   modp::group4096::prime()};
  for (const integer::view& p : groups)
    if (integer::compare(value, p) == 0) return true;
  return false;
}

optional<bool> next_sieved_candidate(unbounded_unsigned_integer::view candidate, const callback<bool()>& cancel) {
  const int32_t n = candidate.count();
  if (n > 0 && (candidate[n - 1] & 1) == 0) integer::add_word(candidate, 1);
  const uint32_t* primes = small_prime_list().primes;
  uint32_t residues[2047];
  for (int32_t j = 0; j < 2047; ++j) residues[j] = integer::remainder_word(candidate, primes[j + 1]);
  const uint64_t limit = 0xFFFFFFFFull - 17863;
  for (uint64_t i = 0;;) {
    bool rejected = false;
    for (int32_t j = 2046; j >= 0; --j) {
      const uint32_t r = uint32_t((residues[j] + i) % primes[j + 1]);
      if (r <= 1) {
        rejected = true;
        break;
      }
    }
    if (!rejected) {
      integer::add_word(candidate, uint32_t(i));
      return optional<bool>(true);
    }
    i += 2;
    if (i > limit) return optional<bool>(false);
    if (polled(cancel)) return optional<bool>();
  }
}

optional<bool> is_probable_prime(const unbounded_unsigned_integer& candidate, int32_t rounds,
                                 const callback<bool()>& cancel) {
  const integer::view v = candidate.limbs();
  // Even numbers (2 included), 1 and 0 are not tested.
  if ((v[v.count() - 1] & 1) == 0 || integer::bit_length(v) <= 1) return optional<bool>(false);
  // n - 1 = 2^s d with d odd.
  integer n_minus_1(candidate);
  integer::subtract_word(n_minus_1.limbs(), 1);
  const int32_t s = integer::trailing_zero_bits(n_minus_1.limbs());
  integer d(n_minus_1);
  integer::shift_limbs_right(d.limbs(), s);
  if (rounds <= 0) return optional<bool>(true);
  const array<uint8_t> n_bytes = to_byte_array(v), d_bytes = to_byte_array(d.limbs());
  montgomery m;
  m.init(n_bytes.ref());
  const int32_t limbs = m.limb_count();
  // n - 1 in the Montgomery domain: n - R mod n.
  array<montgomery::limb> minus_one;
  minus_one.resize(limbs);
  {
    montgomery::limb borrow = 0;
    for (int32_t j = 0; j < limbs; ++j) {
      const unsigned __int128 diff = (unsigned __int128)m.modulus()[j] - m.one()[j] - borrow;
      minus_one[j] = montgomery::limb(diff);
      borrow = montgomery::limb(diff >> 64) & 1;
    }
  }
  auto equal = [limbs](const montgomery::limb* a, const montgomery::limb* b) {
    return std::memcmp(a, b, sizeof(montgomery::limb) * size_t(limbs)) == 0;
  };
  integer witness;
  array<montgomery::limb> x;
  for (int32_t round = 0; round < rounds; ++round) {
    if (polled(cancel)) return optional<bool>();
    for (;;) {
      math::random::integer::draw_in_place(fortuna_fill, witness, n_minus_1);
      if (!witness.is_zero()) break;
      if (polled(cancel)) return optional<bool>();
    }
    const array<uint8_t> a = to_byte_array(witness.limbs());
    m.from_bytes(x, a.ref());
    m.power(x, d_bytes.ref(), false);
    m.to_montgomery(x.data());
    bool passes = equal(x.data(), m.one()) || equal(x.data(), minus_one.data());
    for (int32_t i = 1; i < s && !passes; ++i) {
      if (polled(cancel)) return optional<bool>();
      m.square(x.data(), x.data());
      if (equal(x.data(), minus_one.data())) passes = true;
      else if (equal(x.data(), m.one())) break;
    }
    if (!passes) return optional<bool>(false);
  }
  return optional<bool>(true);
}

namespace random {

bool draw_in_place(fill_function fill, unbounded_unsigned_integer& out, const unbounded_unsigned_integer& low,
                   const unbounded_unsigned_integer& high,
                   const callback<bool(const unbounded_unsigned_integer&)>& constraint,
                   const callback<bool()>& cancel) {
  const int32_t rounds = rounds_for_bits(integer::bit_length(high.limbs()));
  integer span(high);
  span.subtract(low.limbs());
  // Below 2^32 the sieve can reject every number of a narrow range (it also
  // refuses x when x - 1 has a small odd factor, and a small prime is its own
  // factor), and the search would never end: such ranges go straight to the
  // probable-prime test.
  const bool sieve = integer::bit_length(high.limbs()) > 32;
  // One limb more than the bound so that the sieve's steps cannot overflow.
  const int32_t width_bits = (integer::bit_length(high.limbs()) + 63) / 32 * 32;
  for (;;) {
    integer x;
    math::random::integer::draw_in_place(fill, x, span);
    integer candidate(x, width_bits);
    candidate.add(low.limbs());
    if (sieve) {
      const optional<bool> sieved = next_sieved_candidate(candidate.limbs(), cancel);
      if (!sieved.has_value()) return false;
      if (!*sieved) continue;
    } else if ((candidate.limbs()[candidate.count() - 1] & 1) == 0) {
      integer::add_word(candidate.limbs(), 1);
    }
    if (integer::compare(candidate.limbs(), low.limbs()) < 0 || integer::compare(candidate.limbs(), high.limbs()) > 0)
      continue;
    if (!constraint.empty() && !constraint(candidate)) continue;
    const optional<bool> prime = is_probable_prime(candidate, rounds, cancel);
    if (!prime.has_value()) return false;
    if (*prime) {
      out.assign(candidate.limbs());
      return true;
    }
  }
}

bool draw_in_place_with_relative_prime_constraint(fill_function fill, unbounded_unsigned_integer& out,
                                                  const unbounded_unsigned_integer& low,
                                                  const unbounded_unsigned_integer& high,
                                                  const unbounded_unsigned_integer& e,
                                                  const callback<bool()>& cancel) {
  const callback<bool(const unbounded_unsigned_integer&)> coprime([&e](const unbounded_unsigned_integer& x) {
    integer scratch(x);
    integer::subtract_word(scratch.limbs(), 1);
    scratch.gcd(e);
    const integer::view g = scratch.limbs();
    return integer::bit_length(g) == 1;
  });
  return draw_in_place(fill, out, low, high, coprime, cancel);
}

}  // namespace random
}  // namespace prime
}  // namespace kivo::math
