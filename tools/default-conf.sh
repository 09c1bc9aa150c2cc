# shellcheck shell=bash
# Sourced by run.sh: copies the commented default configuration of conf.example/ into a
# folder, only the files that do not exist there. The package's configuration is made by
# the same function, from its build, with tools/package/conf.sed applied.

default_conf_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
default_conf_files=(global.conf modules.conf groupdef.conf staff.conf)

random_secret() {
  od -An -N18 -tx1 /dev/urandom | tr -d ' \n'
}

# Each "@secret@" of the example files becomes a secret of its own.
fill_secrets() {
  local line
  while IFS= read -r line || [[ -n $line ]]; do
    while [[ $line == *@secret@* ]]; do
      line=${line/@secret@/$(random_secret)}
    done
    printf '%s\n' "$line"
  done
}

# write_default_conf DIR MODE: MODE "run" makes up the secrets and loads the metrics
# module; "package" leaves the secrets for the operator to set and the module commented
# out (a package must not ship one secret to every machine).
write_default_conf() {
  local dir=$1 mode=$2 f from written=0 changed=0
  (
    umask 077
    mkdir -p "$dir"
    for f in "${default_conf_files[@]}"; do
      [[ -f $dir/$f ]] && continue
      written=$((written + 1))
      from=$default_conf_root/conf.example/$f
      if [[ $f == staff.conf ]]; then
        echo "writing $dir/$f (the sysop group password is in it)"
      else
        echo "writing $dir/$f"
      fi
      if [[ $mode == run ]]; then
        fill_secrets <"$from" >"$dir/$f"
      else
        sed -f "$default_conf_root/tools/package/conf.sed" "$from" >"$dir/$f"
        # A placeholder the script does not know would ship as a password.
        if grep -q @secret@ "$dir/$f"; then
          echo "$dir/$f: a secret of conf.example/$f is not in tools/package/conf.sed" >&2
          return 1
        fi
        changed=$((changed + $(diff "$from" "$dir/$f" | grep -c '^>')))
      fi
    done
    # Each line of the script changes one line; one that matches nothing any more would
    # ship run.sh's setting (the metrics module, say) in the package.
    if [[ $mode != run && $written == "${#default_conf_files[@]}" ]] &&
      ((changed != $(grep -c '^s/' "$default_conf_root/tools/package/conf.sed"))); then
      echo "tools/package/conf.sed: a line matches nothing in conf.example/" >&2
      return 1
    fi
  )
}
