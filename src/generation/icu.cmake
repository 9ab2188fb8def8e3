# Source context detection reads the Unicode emoji property from ICU.
pkg_check_modules(VEXLO_GENERATION_ICU REQUIRED IMPORTED_TARGET GLOBAL icu-uc)
target_link_libraries(vexlo_generation PUBLIC PkgConfig::VEXLO_GENERATION_ICU)
