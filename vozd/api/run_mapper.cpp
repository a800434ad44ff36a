/*
 * Instantiates the run list for both unit types and checks their record sizes at compile time.
 */
#include "vozd/api/run_mapper.h"

namespace api {

static_assert(sizeof(CRunMapperT<unsigned int>::Run) == 12);
static_assert(sizeof(CRunMapperT<unsigned long long>::Run) == 24);

template class CRunMapperT<unsigned int>;
template class CRunMapperT<unsigned long long>;

}  // namespace api
