# Warning set shared by every target of the project.
set(QV_WARNINGS -Wall -Wextra -Wshadow -Wno-missing-field-initializers)
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()

function(qv_target_defaults target)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
endfunction()
