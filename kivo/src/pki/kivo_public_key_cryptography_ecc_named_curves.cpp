#include <cstring>

#include "kivo_public_key_cryptography_ecc.h"

namespace kivo::public_key_cryptography::ecc {

namespace {

using u32 = uint32_t;

// The published domain parameters, most significant limb first. a, b and
// the generator's coordinates have as many limbs as p. Three primes serve
// two curves each.
// secp112r1
const u32 c1_p[4] = {
    0x0000DB7C, 0x2ABF62E3, 0x5E668076, 0xBEAD208B,
};
const u32 c1_a[4] = {
    0x0000DB7C, 0x2ABF62E3, 0x5E668076, 0xBEAD2088,
};
const u32 c1_b[4] = {
    0x0000659E, 0xF8BA0439, 0x16EEDE89, 0x11702B22,
};
const u32 c1_gx[4] = {
    0x00000948, 0x7239995A, 0x5EE76B55, 0xF9C2F098,
};
const u32 c1_gy[4] = {
    0x0000A89C, 0xE5AF8724, 0xC0A23E0E, 0x0FF77500,
};
const u32 c1_n[4] = {
    0x0000DB7C, 0x2ABF62E3, 0x5E7628DF, 0xAC6561C5,
};
const u32 c1_oid[5] = {1, 3, 132, 0, 6};
// secp112r2
const u32 c2_a[4] = {
    0x00006127, 0xC24C05F3, 0x8A0AAAF6, 0x5C0EF02C,
};
const u32 c2_b[4] = {
    0x000051DE, 0xF1815DB5, 0xED74FCC3, 0x4C85D709,
};
const u32 c2_gx[4] = {
    0x00004BA3, 0x0AB5E892, 0xB4E1649D, 0xD0928643,
};
const u32 c2_gy[4] = {
    0x0000ADCD, 0x46F5882E, 0x3747DEF3, 0x6E956E97,
};
const u32 c2_n[4] = {
    0x000036DF, 0x0AAFD8B8, 0xD7597CA1, 0x0520D04B,
};
const u32 c2_oid[5] = {1, 3, 132, 0, 7};
// secp128r1
const u32 c3_p[4] = {
    0xFFFFFFFD, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
};
const u32 c3_a[4] = {
    0xFFFFFFFD, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFC,
};
const u32 c3_b[4] = {
    0xE87579C1, 0x1079F43D, 0xD824993C, 0x2CEE5ED3,
};
const u32 c3_gx[4] = {
    0x161FF752, 0x8B899B2D, 0x0C28607C, 0xA52C5B86,
};
const u32 c3_gy[4] = {
    0xCF5AC839, 0x5BAFEB13, 0xC02DA292, 0xDDED7A83,
};
const u32 c3_n[4] = {
    0xFFFFFFFE, 0x00000000, 0x75A30D1B, 0x9038A115,
};
const u32 c3_oid[5] = {1, 3, 132, 0, 28};
// secp128r2
const u32 c4_a[4] = {
    0xD6031998, 0xD1B3BBFE, 0xBF59CC9B, 0xBFF9AEE1,
};
const u32 c4_b[4] = {
    0x5EEEFCA3, 0x80D02919, 0xDC2C6558, 0xBB6D8A5D,
};
const u32 c4_gx[4] = {
    0x7B6AA5D8, 0x5E572983, 0xE6FB32A7, 0xCDEBC140,
};
const u32 c4_gy[4] = {
    0x27B6916A, 0x894D3AEE, 0x7106FE80, 0x5FC34B44,
};
const u32 c4_n[4] = {
    0x3FFFFFFF, 0x7FFFFFFF, 0xBE002472, 0x0613B5A3,
};
const u32 c4_oid[5] = {1, 3, 132, 0, 29};
// secp160k1
const u32 c5_p[5] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFAC73,
};
const u32 c5_a[5] = {
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000,
};
const u32 c5_b[5] = {
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000007,
};
const u32 c5_gx[5] = {
    0x3B4C382C, 0xE37AA192, 0xA4019E76, 0x3036F4F5, 0xDD4D7EBB,
};
const u32 c5_gy[5] = {
    0x938CF935, 0x318FDCED, 0x6BC28286, 0x531733C3, 0xF03C4FEE,
};
const u32 c5_n[6] = {
    0x00000001, 0x00000000, 0x00000000, 0x0001B8FA, 0x16DFAB9A, 0xCA16B6B3,
};
const u32 c5_oid[5] = {1, 3, 132, 0, 9};
// secp160r1
const u32 c6_p[5] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF,
};
const u32 c6_a[5] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFC,
};
const u32 c6_b[5] = {
    0x1C97BEFC, 0x54BD7A8B, 0x65ACF89F, 0x81D4D4AD, 0xC565FA45,
};
const u32 c6_gx[5] = {
    0x4A96B568, 0x8EF57328, 0x46646989, 0x68C38BB9, 0x13CBFC82,
};
const u32 c6_gy[5] = {
    0x23A62855, 0x3168947D, 0x59DCC912, 0x04235137, 0x7AC5FB32,
};
const u32 c6_n[6] = {
    0x00000001, 0x00000000, 0x00000000, 0x0001F4C8, 0xF927AED3, 0xCA752257,
};
const u32 c6_oid[5] = {1, 3, 132, 0, 8};
// secp160r2
const u32 c7_a[5] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFAC70,
};
const u32 c7_b[5] = {
    0xB4E134D3, 0xFB59EB8B, 0xAB572749, 0x04664D5A, 0xF50388BA,
};
const u32 c7_gx[5] = {
    0x52DCB034, 0x293A117E, 0x1F4FF11B, 0x30F7199D, 0x3144CE6D,
};
const u32 c7_gy[5] = {
    0xFEAFFEF2, 0xE331F296, 0xE071FA0D, 0xF9982CFE, 0xA7D43F2E,
};
const u32 c7_n[6] = {
    0x00000001, 0x00000000, 0x00000000, 0x0000351E, 0xE786A818, 0xF3A1A16B,
};
const u32 c7_oid[5] = {1, 3, 132, 0, 30};
// secp192k1
const u32 c8_p[6] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFEE37,
};
const u32 c8_a[6] = {
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000,
};
const u32 c8_b[6] = {
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000003,
};
const u32 c8_gx[6] = {
    0xDB4FF10E, 0xC057E9AE, 0x26B07D02, 0x80B7F434, 0x1DA5D1B1, 0xEAE06C7D,
};
const u32 c8_gy[6] = {
    0x9B2F2F6D, 0x9C5628A7, 0x844163D0, 0x15BE8634, 0x4082AA88, 0xD95E2F9D,
};
const u32 c8_n[6] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0x26F2FC17, 0x0F69466A, 0x74DEFD8D,
};
const u32 c8_oid[5] = {1, 3, 132, 0, 31};
// secp192r1
const u32 c9_p[6] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF,
};
const u32 c9_a[6] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFC,
};
const u32 c9_b[6] = {
    0x64210519, 0xE59C80E7, 0x0FA7E9AB, 0x72243049, 0xFEB8DEEC, 0xC146B9B1,
};
const u32 c9_gx[6] = {
    0x188DA80E, 0xB03090F6, 0x7CBF20EB, 0x43A18800, 0xF4FF0AFD, 0x82FF1012,
};
const u32 c9_gy[6] = {
    0x07192B95, 0xFFC8DA78, 0x631011ED, 0x6B24CDD5, 0x73F977A1, 0x1E794811,
};
const u32 c9_n[6] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x99DEF836, 0x146BC9B1, 0xB4D22831,
};
const u32 c9_oid[7] = {1, 2, 840, 10045, 3, 1, 1};
// secp224k1
const u32 c10_p[7] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE,
    0xFFFFE56D,
};
const u32 c10_a[7] = {
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000,
    0x00000000,
};
const u32 c10_b[7] = {
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000,
    0x00000005,
};
const u32 c10_gx[7] = {
    0xA1455B33, 0x4DF099DF, 0x30FC28A1, 0x69A467E9, 0xE47075A9, 0x0F7E650E,
    0xB6B7A45C,
};
const u32 c10_gy[7] = {
    0x7E089FED, 0x7FBA3442, 0x82CAFBD6, 0xF7E319F7, 0xC0B0BD59, 0xE2CA4BDB,
    0x556D61A5,
};
const u32 c10_n[8] = {
    0x00000001, 0x00000000, 0x00000000, 0x00000000, 0x0001DCE8, 0xD2EC6184,
    0xCAF0A971, 0x769FB1F7,
};
const u32 c10_oid[5] = {1, 3, 132, 0, 32};
// secp224r1
const u32 c11_p[7] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0x00000000,
    0x00000001,
};
const u32 c11_a[7] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFE,
};
const u32 c11_b[7] = {
    0xB4050A85, 0x0C04B3AB, 0xF5413256, 0x5044B0B7, 0xD7BFD8BA, 0x270B3943,
    0x2355FFB4,
};
const u32 c11_gx[7] = {
    0xB70E0CBD, 0x6BB4BF7F, 0x321390B9, 0x4A03C1D3, 0x56C21122, 0x343280D6,
    0x115C1D21,
};
const u32 c11_gy[7] = {
    0xBD376388, 0xB5F723FB, 0x4C22DFE6, 0xCD4375A0, 0x5A074764, 0x44D58199,
    0x85007E34,
};
const u32 c11_n[7] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF16A2, 0xE0B8F03E, 0x13DD2945,
    0x5C5C2A3D,
};
const u32 c11_oid[5] = {1, 3, 132, 0, 33};
// secp256k1
const u32 c12_p[8] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFE, 0xFFFFFC2F,
};
const u32 c12_a[8] = {
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000,
    0x00000000, 0x00000000,
};
const u32 c12_b[8] = {
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000,
    0x00000000, 0x00000007,
};
const u32 c12_gx[8] = {
    0x79BE667E, 0xF9DCBBAC, 0x55A06295, 0xCE870B07, 0x029BFCDB, 0x2DCE28D9,
    0x59F2815B, 0x16F81798,
};
const u32 c12_gy[8] = {
    0x483ADA77, 0x26A3C465, 0x5DA4FBFC, 0x0E1108A8, 0xFD17B448, 0xA6855419,
    0x9C47D08F, 0xFB10D4B8,
};
const u32 c12_n[8] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xBAAEDCE6, 0xAF48A03B,
    0xBFD25E8C, 0xD0364141,
};
const u32 c12_oid[5] = {1, 3, 132, 0, 10};
// secp256r1
const u32 c13_p[8] = {
    0xFFFFFFFF, 0x00000001, 0x00000000, 0x00000000, 0x00000000, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF,
};
const u32 c13_a[8] = {
    0xFFFFFFFF, 0x00000001, 0x00000000, 0x00000000, 0x00000000, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFC,
};
const u32 c13_b[8] = {
    0x5AC635D8, 0xAA3A93E7, 0xB3EBBD55, 0x769886BC, 0x651D06B0, 0xCC53B0F6,
    0x3BCE3C3E, 0x27D2604B,
};
const u32 c13_gx[8] = {
    0x6B17D1F2, 0xE12C4247, 0xF8BCE6E5, 0x63A440F2, 0x77037D81, 0x2DEB33A0,
    0xF4A13945, 0xD898C296,
};
const u32 c13_gy[8] = {
    0x4FE342E2, 0xFE1A7F9B, 0x8EE7EB4A, 0x7C0F9E16, 0x2BCE3357, 0x6B315ECE,
    0xCBB64068, 0x37BF51F5,
};
const u32 c13_n[8] = {
    0xFFFFFFFF, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xBCE6FAAD, 0xA7179E84,
    0xF3B9CAC2, 0xFC632551,
};
const u32 c13_oid[7] = {1, 2, 840, 10045, 3, 1, 7};
// secp384r1
const u32 c14_p[12] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0x00000000, 0x00000000, 0xFFFFFFFF,
};
const u32 c14_a[12] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0x00000000, 0x00000000, 0xFFFFFFFC,
};
const u32 c14_b[12] = {
    0xB3312FA7, 0xE23EE7E4, 0x988E056B, 0xE3F82D19, 0x181D9C6E, 0xFE814112,
    0x0314088F, 0x5013875A, 0xC656398D, 0x8A2ED19D, 0x2A85C8ED, 0xD3EC2AEF,
};
const u32 c14_gx[12] = {
    0xAA87CA22, 0xBE8B0537, 0x8EB1C71E, 0xF320AD74, 0x6E1D3B62, 0x8BA79B98,
    0x59F741E0, 0x82542A38, 0x5502F25D, 0xBF55296C, 0x3A545E38, 0x72760AB7,
};
const u32 c14_gy[12] = {
    0x3617DE4A, 0x96262C6F, 0x5D9E98BF, 0x9292DC29, 0xF8F41DBD, 0x289A147C,
    0xE9DA3113, 0xB5F0B8C0, 0x0A60B1CE, 0x1D7E819D, 0x7A431D7C, 0x90EA0E5F,
};
const u32 c14_n[12] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xC7634D81, 0xF4372DDF, 0x581A0DB2, 0x48B0A77A, 0xECEC196A, 0xCCC52973,
};
const u32 c14_oid[5] = {1, 3, 132, 0, 34};
// secp521r1
const u32 c15_p[17] = {
    0x000001FF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
};
const u32 c15_a[17] = {
    0x000001FF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFC,
};
const u32 c15_b[17] = {
    0x00000051, 0x953EB961, 0x8E1C9A1F, 0x929A21A0, 0xB68540EE, 0xA2DA725B,
    0x99B315F3, 0xB8B48991, 0x8EF109E1, 0x56193951, 0xEC7E937B, 0x1652C0BD,
    0x3BB1BF07, 0x3573DF88, 0x3D2C34F1, 0xEF451FD4, 0x6B503F00,
};
const u32 c15_gx[17] = {
    0x000000C6, 0x858E06B7, 0x0404E9CD, 0x9E3ECB66, 0x2395B442, 0x9C648139,
    0x053FB521, 0xF828AF60, 0x6B4D3DBA, 0xA14B5E77, 0xEFE75928, 0xFE1DC127,
    0xA2FFA8DE, 0x3348B3C1, 0x856A429B, 0xF97E7E31, 0xC2E5BD66,
};
const u32 c15_gy[17] = {
    0x00000118, 0x39296A78, 0x9A3BC004, 0x5C8A5FB4, 0x2C7D1BD9, 0x98F54449,
    0x579B4468, 0x17AFBD17, 0x273E662C, 0x97EE7299, 0x5EF42640, 0xC550B901,
    0x3FAD0761, 0x353C7086, 0xA272C240, 0x88BE9476, 0x9FD16650,
};
const u32 c15_n[17] = {
    0x000001FF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFA, 0x51868783, 0xBF2F966B, 0x7FCC0148,
    0xF709A5D0, 0x3BB5C9B8, 0x899C47AE, 0xBB6FB71E, 0x91386409,
};
const u32 c15_oid[5] = {1, 3, 132, 0, 35};
// brainpoolP160r1
const u32 c16_p[5] = {
    0xE95E4A5F, 0x737059DC, 0x60DFC7AD, 0x95B3D813, 0x9515620F,
};
const u32 c16_a[5] = {
    0x340E7BE2, 0xA280EB74, 0xE2BE61BA, 0xDA745D97, 0xE8F7C300,
};
const u32 c16_b[5] = {
    0x1E589A85, 0x95423412, 0x134FAA2D, 0xBDEC95C8, 0xD8675E58,
};
const u32 c16_gx[5] = {
    0xBED5AF16, 0xEA3F6A4F, 0x62938C46, 0x31EB5AF7, 0xBDBCDBC3,
};
const u32 c16_gy[5] = {
    0x1667CB47, 0x7A1A8EC3, 0x38F94741, 0x669C9763, 0x16DA6321,
};
const u32 c16_n[5] = {
    0xE95E4A5F, 0x737059DC, 0x60DF5991, 0xD4502940, 0x9E60FC09,
};
const u32 c16_oid[10] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 1};
// brainpoolP192r1
const u32 c17_p[6] = {
    0xC302F41D, 0x932A36CD, 0xA7A34630, 0x93D18DB7, 0x8FCE476D, 0xE1A86297,
};
const u32 c17_a[6] = {
    0x6A911740, 0x76B1E0E1, 0x9C39C031, 0xFE8685C1, 0xCAE040E5, 0xC69A28EF,
};
const u32 c17_b[6] = {
    0x469A28EF, 0x7C28CCA3, 0xDC721D04, 0x4F4496BC, 0xCA7EF414, 0x6FBF25C9,
};
const u32 c17_gx[6] = {
    0xC0A0647E, 0xAAB6A487, 0x53B033C5, 0x6CB0F090, 0x0A2F5C48, 0x53375FD6,
};
const u32 c17_gy[6] = {
    0x14B69086, 0x6ABD5BB8, 0x8B5F4828, 0xC1490002, 0xE6773FA2, 0xFA299B8F,
};
const u32 c17_n[6] = {
    0xC302F41D, 0x932A36CD, 0xA7A3462F, 0x9E9E916B, 0x5BE8F102, 0x9AC4ACC1,
};
const u32 c17_oid[10] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 3};
// brainpoolP224r1
const u32 c18_p[7] = {
    0xD7C134AA, 0x26436686, 0x2A183025, 0x75D1D787, 0xB09F0757, 0x97DA89F5,
    0x7EC8C0FF,
};
const u32 c18_a[7] = {
    0x68A5E62C, 0xA9CE6C1C, 0x299803A6, 0xC1530B51, 0x4E182AD8, 0xB0042A59,
    0xCAD29F43,
};
const u32 c18_b[7] = {
    0x2580F63C, 0xCFE44138, 0x870713B1, 0xA92369E3, 0x3E2135D2, 0x66DBB372,
    0x386C400B,
};
const u32 c18_gx[7] = {
    0x0D9029AD, 0x2C7E5CF4, 0x340823B2, 0xA87DC68C, 0x9E4CE317, 0x4C1E6EFD,
    0xEE12C07D,
};
const u32 c18_gy[7] = {
    0x58AA56F7, 0x72C0726F, 0x24C6B89E, 0x4ECDAC24, 0x354B9E99, 0xCAA3F6D3,
    0x761402CD,
};
const u32 c18_n[7] = {
    0xD7C134AA, 0x26436686, 0x2A183025, 0x75D0FB98, 0xD116BC4B, 0x6DDEBCA3,
    0xA5A7939F,
};
const u32 c18_oid[10] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 5};
// brainpoolP256r1
const u32 c19_p[8] = {
    0xA9FB57DB, 0xA1EEA9BC, 0x3E660A90, 0x9D838D72, 0x6E3BF623, 0xD5262028,
    0x2013481D, 0x1F6E5377,
};
const u32 c19_a[8] = {
    0x7D5A0975, 0xFC2C3057, 0xEEF67530, 0x417AFFE7, 0xFB8055C1, 0x26DC5C6C,
    0xE94A4B44, 0xF330B5D9,
};
const u32 c19_b[8] = {
    0x26DC5C6C, 0xE94A4B44, 0xF330B5D9, 0xBBD77CBF, 0x95841629, 0x5CF7E1CE,
    0x6BCCDC18, 0xFF8C07B6,
};
const u32 c19_gx[8] = {
    0x8BD2AEB9, 0xCB7E57CB, 0x2C4B482F, 0xFC81B7AF, 0xB9DE27E1, 0xE3BD23C2,
    0x3A4453BD, 0x9ACE3262,
};
const u32 c19_gy[8] = {
    0x547EF835, 0xC3DAC4FD, 0x97F8461A, 0x14611DC9, 0xC2774513, 0x2DED8E54,
    0x5C1D54C7, 0x2F046997,
};
const u32 c19_n[8] = {
    0xA9FB57DB, 0xA1EEA9BC, 0x3E660A90, 0x9D838D71, 0x8C397AA3, 0xB561A6F7,
    0x901E0E82, 0x974856A7,
};
const u32 c19_oid[10] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 7};
// brainpoolP320r1
const u32 c20_p[10] = {
    0xD35E4720, 0x36BC4FB7, 0xE13C785E, 0xD201E065, 0xF98FCFA6, 0xF6F40DEF,
    0x4F92B9EC, 0x7893EC28, 0xFCD412B1, 0xF1B32E27,
};
const u32 c20_a[10] = {
    0x3EE30B56, 0x8FBAB0F8, 0x83CCEBD4, 0x6D3F3BB8, 0xA2A73513, 0xF5EB79DA,
    0x66190EB0, 0x85FFA9F4, 0x92F375A9, 0x7D860EB4,
};
const u32 c20_b[10] = {
    0x52088394, 0x9DFDBC42, 0xD3AD1986, 0x40688A6F, 0xE13F4134, 0x9554B49A,
    0xCC31DCCD, 0x88453981, 0x6F5EB4AC, 0x8FB1F1A6,
};
const u32 c20_gx[10] = {
    0x43BD7E9A, 0xFB53D8B8, 0x5289BCC4, 0x8EE5BFE6, 0xF20137D1, 0x0A087EB6,
    0xE7871E2A, 0x10A599C7, 0x10AF8D0D, 0x39E20611,
};
const u32 c20_gy[10] = {
    0x14FDD055, 0x45EC1CC8, 0xAB409324, 0x7F77275E, 0x0743FFED, 0x117182EA,
    0xA9C77877, 0xAAAC6AC7, 0xD35245D1, 0x692E8EE1,
};
const u32 c20_n[10] = {
    0xD35E4720, 0x36BC4FB7, 0xE13C785E, 0xD201E065, 0xF98FCFA5, 0xB68F12A3,
    0x2D482EC7, 0xEE8658E9, 0x8691555B, 0x44C59311,
};
const u32 c20_oid[10] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 9};
// brainpoolP384r1
const u32 c21_p[12] = {
    0x8CB91E82, 0xA3386D28, 0x0F5D6F7E, 0x50E641DF, 0x152F7109, 0xED5456B4,
    0x12B1DA19, 0x7FB71123, 0xACD3A729, 0x901D1A71, 0x87470013, 0x3107EC53,
};
const u32 c21_a[12] = {
    0x7BC382C6, 0x3D8C150C, 0x3C72080A, 0xCE05AFA0, 0xC2BEA28E, 0x4FB22787,
    0x139165EF, 0xBA91F90F, 0x8AA5814A, 0x503AD4EB, 0x04A8C7DD, 0x22CE2826,
};
const u32 c21_b[12] = {
    0x04A8C7DD, 0x22CE2826, 0x8B39B554, 0x16F0447C, 0x2FB77DE1, 0x07DCD2A6,
    0x2E880EA5, 0x3EEB62D5, 0x7CB43902, 0x95DBC994, 0x3AB78696, 0xFA504C11,
};
const u32 c21_gx[12] = {
    0x1D1C64F0, 0x68CF45FF, 0xA2A63A81, 0xB7C13F6B, 0x8847A3E7, 0x7EF14FE3,
    0xDB7FCAFE, 0x0CBD10E8, 0xE826E034, 0x36D646AA, 0xEF87B2E2, 0x47D4AF1E,
};
const u32 c21_gy[12] = {
    0x8ABE1D75, 0x20F9C2A4, 0x5CB1EB8E, 0x95CFD552, 0x62B70B29, 0xFEEC5864,
    0xE19C054F, 0xF9912928, 0x0E464621, 0x77918111, 0x42820341, 0x263C5315,
};
const u32 c21_n[12] = {
    0x8CB91E82, 0xA3386D28, 0x0F5D6F7E, 0x50E641DF, 0x152F7109, 0xED5456B3,
    0x1F166E6C, 0xAC0425A7, 0xCF3AB6AF, 0x6B7FC310, 0x3B883202, 0xE9046565,
};
const u32 c21_oid[10] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 11};
// brainpoolP512r1
const u32 c22_p[16] = {
    0xAADD9DB8, 0xDBE9C48B, 0x3FD4E6AE, 0x33C9FC07, 0xCB308DB3, 0xB3C9D20E,
    0xD6639CCA, 0x70330871, 0x7D4D9B00, 0x9BC66842, 0xAECDA12A, 0xE6A380E6,
    0x2881FF2F, 0x2D82C685, 0x28AA6056, 0x583A48F3,
};
const u32 c22_a[16] = {
    0x7830A331, 0x8B603B89, 0xE2327145, 0xAC234CC5, 0x94CBDD8D, 0x3DF91610,
    0xA83441CA, 0xEA9863BC, 0x2DED5D5A, 0xA8253AA1, 0x0A2EF1C9, 0x8B9AC8B5,
    0x7F1117A7, 0x2BF2C7B9, 0xE7C1AC4D, 0x77FC94CA,
};
const u32 c22_b[16] = {
    0x3DF91610, 0xA83441CA, 0xEA9863BC, 0x2DED5D5A, 0xA8253AA1, 0x0A2EF1C9,
    0x8B9AC8B5, 0x7F1117A7, 0x2BF2C7B9, 0xE7C1AC4D, 0x77FC94CA, 0xDC083E67,
    0x984050B7, 0x5EBAE5DD, 0x2809BD63, 0x8016F723,
};
const u32 c22_gx[16] = {
    0x81AEE4BD, 0xD82ED964, 0x5A21322E, 0x9C4C6A93, 0x85ED9F70, 0xB5D916C1,
    0xB43B62EE, 0xF4D0098E, 0xFF3B1F78, 0xE2D0D48D, 0x50D1687B, 0x93B97D5F,
    0x7C6D5047, 0x406A5E68, 0x8B352209, 0xBCB9F822,
};
const u32 c22_gy[16] = {
    0x7DDE385D, 0x566332EC, 0xC0EABFA9, 0xCF7822FD, 0xF209F700, 0x24A57B1A,
    0xA000C55B, 0x881F8111, 0xB2DCDE49, 0x4A5F485E, 0x5BCA4BD8, 0x8A2763AE,
    0xD1CA2B2F, 0xA8F05406, 0x78CD1E0F, 0x3AD80892,
};
const u32 c22_n[16] = {
    0xAADD9DB8, 0xDBE9C48B, 0x3FD4E6AE, 0x33C9FC07, 0xCB308DB3, 0xB3C9D20E,
    0xD6639CCA, 0x70330870, 0x553E5C41, 0x4CA92619, 0x41866119, 0x7FAC1047,
    0x1DB1D381, 0x085DDADD, 0xB5879682, 0x9CA90069,
};
const u32 c22_oid[10] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 13};

struct constants {
  const u32* p;
  const u32* a;
  const u32* b;
  const u32* gx;
  const u32* gy;
  const u32* n;
  const u32* oid;
  int32_t p_bits;
  int32_t n_bits;
  int32_t cofactor;
  int32_t oid_arcs;
};

const constants table[named_curves::count] = {
    {c1_p, c1_a, c1_b, c1_gx, c1_gy, c1_n, c1_oid, 112, 112, 1, 5},  // secp112r1
    {c1_p, c2_a, c2_b, c2_gx, c2_gy, c2_n, c2_oid, 112, 110, 4, 5},  // secp112r2
    {c3_p, c3_a, c3_b, c3_gx, c3_gy, c3_n, c3_oid, 128, 128, 1, 5},  // secp128r1
    {c3_p, c4_a, c4_b, c4_gx, c4_gy, c4_n, c4_oid, 128, 126, 4, 5},  // secp128r2
    {c5_p, c5_a, c5_b, c5_gx, c5_gy, c5_n, c5_oid, 160, 161, 1, 5},  // secp160k1
    {c6_p, c6_a, c6_b, c6_gx, c6_gy, c6_n, c6_oid, 160, 161, 1, 5},  // secp160r1
    {c5_p, c7_a, c7_b, c7_gx, c7_gy, c7_n, c7_oid, 160, 161, 1, 5},  // secp160r2
    {c8_p, c8_a, c8_b, c8_gx, c8_gy, c8_n, c8_oid, 192, 192, 1, 5},  // secp192k1
    {c9_p, c9_a, c9_b, c9_gx, c9_gy, c9_n, c9_oid, 192, 192, 1, 7},  // secp192r1
    {c10_p, c10_a, c10_b, c10_gx, c10_gy, c10_n, c10_oid, 224, 225, 1, 5},  // secp224k1
    {c11_p, c11_a, c11_b, c11_gx, c11_gy, c11_n, c11_oid, 224, 224, 1, 5},  // secp224r1
    {c12_p, c12_a, c12_b, c12_gx, c12_gy, c12_n, c12_oid, 256, 256, 1, 5},  // secp256k1
    {c13_p, c13_a, c13_b, c13_gx, c13_gy, c13_n, c13_oid, 256, 256, 1, 7},  // secp256r1
    {c14_p, c14_a, c14_b, c14_gx, c14_gy, c14_n, c14_oid, 384, 384, 1, 5},  // secp384r1
    {c15_p, c15_a, c15_b, c15_gx, c15_gy, c15_n, c15_oid, 521, 521, 1, 5},  // secp521r1
    {c16_p, c16_a, c16_b, c16_gx, c16_gy, c16_n, c16_oid, 160, 160, 1, 10},  // brainpoolP160r1
    {c17_p, c17_a, c17_b, c17_gx, c17_gy, c17_n, c17_oid, 192, 192, 1, 10},  // brainpoolP192r1
    {c18_p, c18_a, c18_b, c18_gx, c18_gy, c18_n, c18_oid, 224, 224, 1, 10},  // brainpoolP224r1
    {c19_p, c19_a, c19_b, c19_gx, c19_gy, c19_n, c19_oid, 256, 256, 1, 10},  // brainpoolP256r1
    {c20_p, c20_a, c20_b, c20_gx, c20_gy, c20_n, c20_oid, 320, 320, 1, 10},  // brainpoolP320r1
    {c21_p, c21_a, c21_b, c21_gx, c21_gy, c21_n, c21_oid, 384, 384, 1, 10},  // brainpoolP384r1
    {c22_p, c22_a, c22_b, c22_gx, c22_gy, c22_n, c22_oid, 512, 512, 1, 10},  // brainpoolP512r1
};

const constants* find(named_curve number) {
  return number >= 1 && number <= named_curves::count ? &table[number - 1] : nullptr;
}

int32_t limbs_for(int32_t bits) { return (bits + 31) / 32; }

limb_view table_view(const u32* t, int32_t bits) { return limb_view(const_cast<u32*>(t), limbs_for(bits)); }

// An integer of exactly `width` limbs holding the constant.
void load_constant(integer& x, const u32* t, int32_t bits, int32_t width) {
  integer fresh(width);
  integer::copy_limbs(fresh.limbs(), table_view(t, bits));
  x.swap(fresh);
}

// A coordinate keeps the record's storage when it is wide enough.
void load_coordinate(integer& x, const u32* t, int32_t bits, int32_t width) {
  if (x.count() >= width) integer::copy_limbs(x.limbs(), table_view(t, bits));
  else load_constant(x, t, bits, width);
}

int32_t coefficient_limbs(const constants& c) { return c.p_bits / 32 + 1; }

bool equal(limb_view a, limb_view b) { return integer::compare(a, b) == 0; }

}  // namespace

namespace named_curves {

auto_ptr<hidden::group::implementation> make_unbounded_group(named_curve number) {
  const constants* c = find(number);
  if (!c) return auto_ptr<hidden::group::implementation>();
  auto_ptr<hidden::group::fp> g(new hidden::group::fp());
  load_constant(g->group.field.modulus_storage(), c->p, c->p_bits, limbs_for(c->p_bits));
  load_constant(g->group.a, c->a, c->p_bits, coefficient_limbs(*c));
  load_constant(g->group.b, c->b, c->p_bits, coefficient_limbs(*c));
  return auto_ptr<hidden::group::implementation>(static_cast<auto_ptr<hidden::group::fp>&&>(g));
}

auto_ptr<hidden::field::implementation> make_unbounded_order_field(named_curve number) {
  const constants* c = find(number);
  if (!c) return auto_ptr<hidden::field::implementation>();
  auto_ptr<hidden::field::fp> f(new hidden::field::fp());
  load_constant(f->field.modulus_storage(), c->n, c->n_bits, limbs_for(c->n_bits));
  return auto_ptr<hidden::field::implementation>(static_cast<auto_ptr<hidden::field::fp>&&>(f));
}

auto_ptr<hidden::group::implementation> make_group(named_curve number) {
  const constants* c = find(number);
  if (!c) return auto_ptr<hidden::group::implementation>();
  integer p, a, b;
  load_constant(p, c->p, c->p_bits, limbs_for(c->p_bits));
  load_constant(a, c->a, c->p_bits, coefficient_limbs(*c));
  load_constant(b, c->b, c->p_bits, coefficient_limbs(*c));
  point G;
  G.at_infinity = false;
  load_constant(G.x, c->gx, c->p_bits, coefficient_limbs(*c));
  load_constant(G.y, c->gy, c->p_bits, coefficient_limbs(*c));
  return hidden::group::create_fixed_width(p, a, b, &G);
}

auto_ptr<hidden::field::implementation> make_order_field(named_curve number) {
  const constants* c = find(number);
  if (!c) return auto_ptr<hidden::field::implementation>();
  integer n;
  load_constant(n, c->n, c->n_bits, limbs_for(c->n_bits));
  return hidden::field::create_fixed_width(n);
}

void load(curve& target, named_curve number) {
  const constants* c = find(number);
  if (!c) return;
  target.group = make_group(number);
  target.generator.at_infinity = false;
  load_coordinate(target.generator.x, c->gx, c->p_bits, coefficient_limbs(*c));
  load_coordinate(target.generator.y, c->gy, c->p_bits, coefficient_limbs(*c));
  target.order = make_order_field(number);
  target.cofactor = c->cofactor;
  target.built_in = true;
}

bool object_identifier(named_curve number, array<uint32_t>& arcs) {
  const constants* c = find(number);
  if (!c) return false;
  arcs.assign(array_const_ref<uint32_t>(c->oid, c->oid_arcs));
  return true;
}

bool from_object_identifier(array_const_ref<uint32_t> arcs, named_curve& number) {
  for (named_curve k = 1; k <= count; ++k) {
    const constants& c = table[k - 1];
    if (arcs == array_const_ref<uint32_t>(c.oid, c.oid_arcs)) {
      number = k;
      return true;
    }
  }
  return false;
}

named_curve from_tls_named_curve(int32_t value) {
  if (value >= 15 && value <= 25) return value - 10;
  if (value == 26) return 19;
  if (value == 27) return 21;
  if (value == 28) return 22;
  return 0;
}

}  // namespace named_curves

namespace hidden {

auto_ptr<group::implementation> group::create(const integer& p, const integer& a, const integer& b) {
  for (named_curve k = 1; k <= named_curves::count; ++k) {
    const constants& c = table[k - 1];
    if (equal(p.limbs(), table_view(c.p, c.p_bits)) && equal(a.limbs(), table_view(c.a, c.p_bits)) &&
        equal(b.limbs(), table_view(c.b, c.p_bits)))
      return named_curves::make_group(k);
  }
  auto_ptr<group::fp> g(new group::fp());
  g->group.field.modulus_storage() = p;
  g->group.a = a;
  g->group.b = b;
  return auto_ptr<group::implementation>(static_cast<auto_ptr<group::fp>&&>(g));
}

auto_ptr<field::implementation> field::create(const integer& modulus) {
  for (named_curve k = 1; k <= named_curves::count; ++k) {
    const constants& c = table[k - 1];
    if (equal(modulus.limbs(), table_view(c.p, c.p_bits))) {
      integer p;
      load_constant(p, c.p, c.p_bits, limbs_for(c.p_bits));
      return field::create_fixed_width(p);
    }
    if (equal(modulus.limbs(), table_view(c.n, c.n_bits))) return named_curves::make_order_field(k);
  }
  auto_ptr<field::fp> f(new field::fp());
  f->field.modulus_storage() = modulus;
  return auto_ptr<field::implementation>(static_cast<auto_ptr<field::fp>&&>(f));
}

}  // namespace hidden

}  // namespace kivo::public_key_cryptography::ecc
