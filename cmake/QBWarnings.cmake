# Warnings for the project's own targets: -Wall -Wextra, treated as errors unless QB_WERROR is
# OFF (the clang fuzzing build, where clang warns about things g++ does not).
option(QB_WERROR "Treat the project's warnings as errors" ON)
function(qb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
