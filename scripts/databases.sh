# shellcheck shell=bash
# Throw-away PostgreSQL and MariaDB servers on loopback, for brackwell's database tests.
#
# Sourced by .ci/run.  By hand (bash, as root or as an ordinary user):
#
#     source scripts/databases.sh
#     brackwell_db_start          # starts both, exports the variables below
#     python -m pytest            # the db tests now run against them
#     brackwell_db_stop           # stops what was started and deletes its data
#
# `brackwell_db_start postgres` or `brackwell_db_start mariadb` (also `mysql`) starts only
# that server; the tests of the other one then skip.  It returns 0 when every server asked
# for is running, 1 otherwise (those that did start stay up until brackwell_db_stop).  A
# later call in the same shell starts the servers asked for that are not running yet.
#
# Exported by brackwell_db_start (read by tests/conftest.py), each once its server runs:
#   BRACKWELL_PG_DSN         libpq URL, postgresql://USER:PASSWORD@127.0.0.1:PORT/DB
#   BRACKWELL_MYSQL_HOST     127.0.0.1
#   BRACKWELL_MYSQL_PORT     TCP port of the MariaDB server
#   BRACKWELL_MYSQL_USER     test user (all privileges on BRACKWELL_MYSQL_DB)
#   BRACKWELL_MYSQL_PASSWORD its password
#   BRACKWELL_MYSQL_DB       database name
#   BRACKWELL_DB_DIR         the temporary directory holding the servers' data, sockets and logs
# Set BRACKWELL_REQUIRE_DB=1 yourself (.ci/run does) to make a db test FAIL, not skip,
# when its server cannot be reached.
#
# Both servers refuse to run as root, so as root they run as the system users
# "postgres" and "mysql" (created by the Debian packages postgresql and mariadb-server);
# as an ordinary user they run as that user.  Nothing listens beyond 127.0.0.1; the
# unix sockets live in BRACKWELL_DB_DIR, so a system-wide server is never touched.
# Options: BRACKWELL_DB_WAIT (seconds to wait for each server, default 60).

_bw_db_log() { echo "[databases] $*" >&2; }

# run a command as the given system user when we are root, else as ourselves
_bw_as() {
    local user=$1; shift
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u "$user" -- "$@"
    else
        "$@"
    fi
}

# a TCP port on 127.0.0.1 that nothing listens on (random, checked with ss)
_bw_free_port() {
    local port i
    for i in $(seq 1 200); do
        port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
        if ! ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then
            echo "$port"
            return 0
        fi
    done
    _bw_db_log "no free TCP port found"
    return 1
}

_bw_secret() { od -An -tx1 -N12 /dev/urandom | tr -d ' \n'; }

_bw_pg_bindir() {
    local d
    d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    if [ -z "$d" ] || [ ! -x "$d/initdb" ]; then
        d=$(dirname "$(command -v initdb 2>/dev/null || echo /nonexistent/initdb)")
    fi
    [ -x "$d/initdb" ] || { _bw_db_log "PostgreSQL's initdb not found (apt-get install postgresql)"; return 1; }
    echo "$d"
}

brackwell_pg_start() {
    local dir=$1 bin port pw user sock
    bin=$(_bw_pg_bindir) || return 1
    user=postgres; [ "$(id -u)" -eq 0 ] || user=$(id -un)
    port=$(_bw_free_port) || return 1
    pw=$(_bw_secret)
    sock="$dir/pg"
    mkdir -p "$sock"
    [ "$(id -u)" -eq 0 ] && chown "$user:" "$sock"
    _bw_as "$user" "$bin/initdb" -D "$sock/data" -U postgres -E UTF8 --locale=C.UTF-8 \
        --auth-local=trust --auth-host=scram-sha-256 >"$sock/initdb.log" 2>&1 \
        || { cat "$sock/initdb.log" >&2; return 1; }
    # pg_ctl -w waits until the server accepts connections (-t: bounded)
    _bw_as "$user" "$bin/pg_ctl" -D "$sock/data" -l "$sock/server.log" -w \
        -t "${BRACKWELL_DB_WAIT:-60}" \
        -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$sock -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
        start >"$sock/pg_ctl.log" 2>&1 \
        || { cat "$sock/pg_ctl.log" "$sock/server.log" >&2; return 1; }
    echo "$bin" >"$sock/bindir"
    echo "$user" >"$sock/user"
    _bw_as "$user" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$sock" -p "$port" -U postgres -d postgres \
        -c "CREATE ROLE brackwell LOGIN PASSWORD '$pw'" \
        -c "CREATE DATABASE brackwell OWNER brackwell" >&2 || return 1
    export BRACKWELL_PG_DSN="postgresql://brackwell:$pw@127.0.0.1:$port/brackwell"
    # the password login over TCP is what the tests use: check exactly that, bounded
    local i
    for i in $(seq 1 "${BRACKWELL_DB_WAIT:-60}"); do
        if "$bin/psql" -X -q -tA -c "SELECT 1" "$BRACKWELL_PG_DSN" >/dev/null 2>&1; then
            _bw_db_log "PostgreSQL $("$bin/postgres" --version | awk '{print $3}') on 127.0.0.1:$port"
            return 0
        fi
        sleep 1
    done
    _bw_db_log "PostgreSQL did not accept the test login"; cat "$sock/server.log" >&2
    return 1
}

brackwell_pg_stop() {
    local dir=$1 sock="$1/pg"
    [ -f "$sock/data/postmaster.pid" ] || return 0
    _bw_as "$(cat "$sock/user")" "$(cat "$sock/bindir")/pg_ctl" -D "$sock/data" -m fast -w -t 30 \
        stop >/dev/null 2>&1 || _bw_db_log "PostgreSQL did not stop cleanly"
}

brackwell_mysql_start() {
    local dir=$1 port pw user admin sock mysqld
    mysqld=$(command -v mariadbd || command -v mysqld || echo /usr/sbin/mariadbd)
    [ -x "$mysqld" ] || { _bw_db_log "mariadbd not found (apt-get install mariadb-server)"; return 1; }
    user=mysql; [ "$(id -u)" -eq 0 ] || user=$(id -un)
    admin=root; [ "$(id -u)" -eq 0 ] || admin=$(id -un)   # both get unix_socket auth
    port=$(_bw_free_port) || return 1
    pw=$(_bw_secret)
    sock="$dir/my"
    mkdir -p "$sock"
    [ "$(id -u)" -eq 0 ] && chown "$user:" "$sock"
    mariadb-install-db --no-defaults --user="$user" --datadir="$sock/data" \
        --auth-root-authentication-method=socket --skip-test-db >"$sock/install.log" 2>&1 \
        || { cat "$sock/install.log" >&2; return 1; }
    "$mysqld" --no-defaults --user="$user" --datadir="$sock/data" \
        --bind-address=127.0.0.1 --port="$port" --socket="$sock/mysqld.sock" \
        --pid-file="$sock/mysqld.pid" --log-error="$sock/error.log" \
        --skip-log-bin --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 \
        --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
        </dev/null >"$sock/stdout.log" 2>&1 &
    echo $! >"$sock/launcher.pid"
    echo "$admin" >"$sock/admin"
    local i ok=
    for i in $(seq 1 "${BRACKWELL_DB_WAIT:-60}"); do
        if mariadb-admin --no-defaults --socket="$sock/mysqld.sock" -u "$admin" ping >/dev/null 2>&1; then
            ok=1; break
        fi
        kill -0 "$(cat "$sock/launcher.pid")" 2>/dev/null || break   # died during start-up
        sleep 1
    done
    [ -n "$ok" ] || { _bw_db_log "MariaDB did not start"; cat "$sock/error.log" "$sock/stdout.log" >&2 2>/dev/null; return 1; }
    mariadb --no-defaults --socket="$sock/mysqld.sock" -u "$admin" <<SQL || return 1
CREATE DATABASE brackwell CHARACTER SET utf8mb4;
CREATE USER 'brackwell'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE USER 'brackwell'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON brackwell.* TO 'brackwell'@'127.0.0.1';
GRANT ALL PRIVILEGES ON brackwell.* TO 'brackwell'@'localhost';
SQL
    export BRACKWELL_MYSQL_HOST=127.0.0.1 BRACKWELL_MYSQL_PORT="$port" BRACKWELL_MYSQL_USER=brackwell \
        BRACKWELL_MYSQL_PASSWORD="$pw" BRACKWELL_MYSQL_DB=brackwell
    for i in $(seq 1 "${BRACKWELL_DB_WAIT:-60}"); do
        if mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$port" -u brackwell -p"$pw" brackwell \
            -e "SELECT 1" >/dev/null 2>&1; then
            _bw_db_log "MariaDB $("$mysqld" --version | awk '{print $3}') on 127.0.0.1:$port"
            return 0
        fi
        sleep 1
    done
    _bw_db_log "MariaDB did not accept the test login"; cat "$sock/error.log" >&2
    return 1
}

brackwell_mysql_stop() {
    local sock="$1/my" pid i
    [ -f "$sock/launcher.pid" ] || return 0
    pid=$(cat "$sock/launcher.pid")        # mariadbd itself: it does not fork
    kill -0 "$pid" 2>/dev/null || return 0
    mariadb-admin --no-defaults --socket="$sock/mysqld.sock" -u "$(cat "$sock/admin")" \
        shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    for i in $(seq 1 30); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 1
    done
    _bw_db_log "MariaDB did not stop in 30 s; killing it"
    kill -9 "$pid" 2>/dev/null || true
}

# _bw_db_start_one pg|my: start that server in BRACKWELL_DB_DIR unless it already runs
# there with its variables exported; the leftovers of an earlier failed start go first
_bw_db_start_one() {
    local sock="$BRACKWELL_DB_DIR/$1" pid= exported= name
    case "$1" in
        pg) [ -f "$sock/data/postmaster.pid" ] && pid=$(head -n 1 "$sock/data/postmaster.pid")
            exported=${BRACKWELL_PG_DSN:-} name=PostgreSQL ;;
        my) [ -f "$sock/launcher.pid" ] && pid=$(cat "$sock/launcher.pid")
            exported=${BRACKWELL_MYSQL_HOST:-} name=MariaDB ;;
    esac
    if [ -n "$pid" ] && [ -n "$exported" ] && kill -0 "$pid" 2>/dev/null; then
        _bw_db_log "$name already runs in $BRACKWELL_DB_DIR"
        return 0
    fi
    case "$1" in
        pg) brackwell_pg_stop "$BRACKWELL_DB_DIR"; rm -rf "$sock"; brackwell_pg_start "$BRACKWELL_DB_DIR" ;;
        my) brackwell_mysql_stop "$BRACKWELL_DB_DIR"; rm -rf "$sock"; brackwell_mysql_start "$BRACKWELL_DB_DIR" ;;
    esac
}

# Start the servers named (postgres, mariadb; default both) in one temporary directory and
# export the variables above.  Returns 1 if an unknown name is given or any server asked
# for fails to start; the others are still started.
brackwell_db_start() {
    local names=("$@") name rc=0
    [ ${#names[@]} -gt 0 ] || names=(postgres mariadb)
    for name in "${names[@]}"; do
        case "$name" in
            postgres | postgresql | mariadb | mysql) ;;
            *) _bw_db_log "unknown server '$name' (postgres or mariadb)"; return 1 ;;
        esac
    done
    if [ -z "${BRACKWELL_DB_DIR:-}" ] || [ ! -d "$BRACKWELL_DB_DIR" ]; then
        BRACKWELL_DB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/brackwell-db.XXXXXX") || return 1
        export BRACKWELL_DB_DIR
        chmod 755 "$BRACKWELL_DB_DIR"   # the server users must reach their subdirectories
    fi
    for name in "${names[@]}"; do
        case "$name" in
            postgres | postgresql) _bw_db_start_one pg || rc=1 ;;
            mariadb | mysql) _bw_db_start_one my || rc=1 ;;
        esac
    done
    return "$rc"
}

# Stop whatever was started and delete the directory.  Safe to call twice.
brackwell_db_stop() {
    [ -n "${BRACKWELL_DB_DIR:-}" ] && [ -d "$BRACKWELL_DB_DIR" ] || return 0
    brackwell_pg_stop "$BRACKWELL_DB_DIR"
    brackwell_mysql_stop "$BRACKWELL_DB_DIR"
    rm -rf "$BRACKWELL_DB_DIR"
    unset BRACKWELL_DB_DIR BRACKWELL_PG_DSN BRACKWELL_MYSQL_HOST BRACKWELL_MYSQL_PORT \
        BRACKWELL_MYSQL_USER BRACKWELL_MYSQL_PASSWORD BRACKWELL_MYSQL_DB
}
