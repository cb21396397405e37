# gitinfo_test.cmake: cmake -DWORK=<scratch dir> -P gitinfo_test.cmake. Makes a checkout of each
# shape under WORK and reads it with corvane_read_git; exits non-zero when any answer is wrong.
include(${CMAKE_CURRENT_LIST_DIR}/gitinfo.cmake)
file(REMOVE_RECURSE ${WORK})
set(a 1111111111111111111111111111111111111111)
set(b 2222222222222222222222222222222222222222)

# check(NAME COMMIT BRANCH [PATH TEXT]...): writes each file of the checkout ("|" ends a line),
# then wants that commit and branch.
function(check name want_commit want_branch)
  set(dir ${WORK}/${name})
  file(MAKE_DIRECTORY ${dir})
  set(files ${ARGN})
  while(files)
    list(POP_FRONT files path text)
    string(REPLACE "|" "\n" text "${text}")
    file(WRITE ${dir}/${path} "${text}")
  endwhile()
  corvane_read_git(${dir} commit branch)
  if(NOT commit STREQUAL want_commit OR NOT branch STREQUAL want_branch)
    message(SEND_ERROR "${name}: got '${commit}' on '${branch}', want '${want_commit}' on "
                       "'${want_branch}'")
  endif()
endfunction()

check(loose ${a} main .git/HEAD "ref: refs/heads/main|" .git/refs/heads/main "${a}|")
# A branch name that reads as a regular expression, beside one that it would match as one.
check(packed ${a} c++ .git/HEAD "ref: refs/heads/c++|"
      .git/packed-refs "# pack-refs with: peeled|${b} refs/heads/cc+|${a} refs/heads/c++|")
check(loose-first ${b} x .git/HEAD "ref: refs/heads/x|" .git/refs/heads/x "${b}|"
      .git/packed-refs "${a} refs/heads/x|")
check(slashes ${b} feature/one .git/HEAD "ref: refs/heads/feature/one|"
      .git/refs/heads/feature/one "${b}|")
check(detached ${a} HEAD .git/HEAD "${a}|")
# git writes the worktree's directory absolute; a relative one is from the checkout.
check(worktree ${b} wt .git "gitdir: ${WORK}/worktree/repo/.git/worktrees/wt|"
      repo/.git/worktrees/wt/HEAD "ref: refs/heads/wt|" repo/.git/worktrees/wt/commondir "../..|"
      repo/.git/refs/heads/wt "${b}|")
check(worktree-relative ${b} wt .git "gitdir: repo/.git/worktrees/wt|"
      repo/.git/worktrees/wt/HEAD "ref: refs/heads/wt|" repo/.git/worktrees/wt/commondir "../..|"
      repo/.git/refs/heads/wt "${b}|")
check(unborn "" new .git/HEAD "ref: refs/heads/new|")
check(none "" "")
