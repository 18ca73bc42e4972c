#include "RandomId.h"

#include "kivo_random_fortuna.h"

namespace Softphone {

kivo::string generateRandomId(int32_t length) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (length <= 0) return kivo::string();
  kivo::string id(length, 'A');
  kivo::random::fortuna::fill_from_alphabet(kivo::array_ref<char>(id.data(), length),
                                            kivo::array_const_ref<char>(alphabet, int32_t(sizeof alphabet - 1)));
  return id;
}

}  // namespace Softphone
