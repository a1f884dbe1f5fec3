# Warnings for the project's own targets: -Wall -Wextra, treated as errors.
function(qb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
