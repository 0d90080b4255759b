# OSTREL_SANITIZE=address,undefined or OSTREL_SANITIZE=thread applies to every target of the tree.
if(OSTREL_SANITIZE)
  add_compile_options(-fsanitize=${OSTREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${OSTREL_SANITIZE})
endif()
