// The CoreFoundation values: include this for all of them.
#pragma once

#include "cf/cf_array.h"
#include "cf/cf_bundle.h"
#include "cf/cf_data.h"
#include "cf/cf_date.h"
#include "cf/cf_dictionary.h"
#include "cf/cf_error.h"
#include "cf/cf_number.h"
#include "cf/cf_plist.h"
#include "cf/cf_string.h"
#include "cf/cf_types.h"
#include "cf/cf_url.h"
