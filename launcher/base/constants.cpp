/*
 * Gives the launcher's fixed path templates their text and takes its product values from build
 * macros.
 */
#include "constants.h"

#include "build_constants.h"

const wchar_t targetPathSpec[] = L"{TEMP}\\onefile_{PID}_{TIME}";
const wchar_t homePathSpec[] = L"{HOME}";
const wchar_t buildCompany[] = TALVEK_COMPANY;
const wchar_t buildProduct[] = TALVEK_PRODUCT;
const wchar_t buildVersion[] = TALVEK_PRODUCT_VERSION L"-" TALVEK_FILE_VERSION;
