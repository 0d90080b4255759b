# Warnings for our own targets. No -Wpedantic: TRY relies on GNU statement expressions on purpose.
add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                                 -Wno-missing-field-initializers)
