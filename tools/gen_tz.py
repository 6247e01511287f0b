#!/usr/bin/env python3
"""Writes server/qdb-engine/src/value/tz/tz_data.cpp, the engine's built-in
time-zone table, from the compiled tzdata of the system (/usr/share/zoneinfo).

    tools/gen_tz.py [--output FILE] [--tzdir DIR] [--verify]

Each zone gets a first row that starts at the smallest 64-bit instant with the
period in force on 1900-01-01T00:00Z, then one row per change from 1900 through
2099 (UTC instants), taken from the zone file's transitions and, past its last
one, from the POSIX rule in its footer. After the last row its period holds for
ever. A change that leaves the offset, the dst flag and the abbreviation we
carry all unchanged is no change for us and gets no row: zic drops such
transitions itself, and the ones that remain (abbreviation-only changes such
as EWT to EPT, the filler entries fat files carry for 32-bit readers) would
be indistinguishable from the row before.

--verify compares every zone with what `zdump -V -c 1900,2100` reports (slow:
zdump probes the whole range in 12-hour steps).

Standard library only; the output depends on nothing but the zone files and
is byte-for-byte reproducible.
"""

import argparse
import calendar
import datetime
import os
import re
import struct
import subprocess
import sys
import time

# The zone table, in byte order; a row's position is its TzId.
ZONES = (
    'Africa/Abidjan', 'Africa/Accra', 'Africa/Addis_Ababa', 'Africa/Algiers', 'Africa/Asmera',
    'Africa/Bamako', 'Africa/Bangui', 'Africa/Banjul', 'Africa/Bissau', 'Africa/Blantyre',
    'Africa/Brazzaville', 'Africa/Bujumbura', 'Africa/Cairo', 'Africa/Casablanca', 'Africa/Ceuta',
    'Africa/Conakry', 'Africa/Dakar', 'Africa/Dar_es_Salaam', 'Africa/Djibouti', 'Africa/Douala',
    'Africa/El_Aaiun', 'Africa/Freetown', 'Africa/Gaborone', 'Africa/Harare',
    'Africa/Johannesburg', 'Africa/Juba', 'Africa/Kampala', 'Africa/Khartoum', 'Africa/Kigali',
    'Africa/Kinshasa', 'Africa/Lagos', 'Africa/Libreville', 'Africa/Lome', 'Africa/Luanda',
    'Africa/Lubumbashi', 'Africa/Lusaka', 'Africa/Malabo', 'Africa/Maputo', 'Africa/Maseru',
    'Africa/Mbabane', 'Africa/Mogadishu', 'Africa/Monrovia', 'Africa/Nairobi', 'Africa/Ndjamena',
    'Africa/Niamey', 'Africa/Nouakchott', 'Africa/Ouagadougou', 'Africa/Porto-Novo',
    'Africa/Sao_Tome', 'Africa/Tripoli', 'Africa/Tunis', 'Africa/Windhoek', 'America/Adak',
    'America/Anchorage', 'America/Anguilla', 'America/Antigua', 'America/Araguaina',
    'America/Argentina/La_Rioja', 'America/Argentina/Rio_Gallegos', 'America/Argentina/Salta',
    'America/Argentina/San_Juan', 'America/Argentina/San_Luis', 'America/Argentina/Tucuman',
    'America/Argentina/Ushuaia', 'America/Aruba', 'America/Asuncion', 'America/Bahia',
    'America/Bahia_Banderas', 'America/Barbados', 'America/Belem', 'America/Belize',
    'America/Blanc-Sablon', 'America/Boa_Vista', 'America/Bogota', 'America/Boise',
    'America/Buenos_Aires', 'America/Cambridge_Bay', 'America/Campo_Grande', 'America/Cancun',
    'America/Caracas', 'America/Catamarca', 'America/Cayenne', 'America/Cayman', 'America/Chicago',
    'America/Chihuahua', 'America/Ciudad_Juarez', 'America/Coral_Harbour', 'America/Cordoba',
    'America/Costa_Rica', 'America/Coyhaique', 'America/Creston', 'America/Cuiaba',
    'America/Curacao', 'America/Danmarkshavn', 'America/Dawson', 'America/Dawson_Creek',
    'America/Denver', 'America/Detroit', 'America/Dominica', 'America/Edmonton',
    'America/Eirunepe', 'America/El_Salvador', 'America/Fort_Nelson', 'America/Fortaleza',
    'America/Glace_Bay', 'America/Godthab', 'America/Goose_Bay', 'America/Grand_Turk',
    'America/Grenada', 'America/Guadeloupe', 'America/Guatemala', 'America/Guayaquil',
    'America/Guyana', 'America/Halifax', 'America/Havana', 'America/Hermosillo',
    'America/Indiana/Knox', 'America/Indiana/Marengo', 'America/Indiana/Petersburg',
    'America/Indiana/Tell_City', 'America/Indiana/Vevay', 'America/Indiana/Vincennes',
    'America/Indiana/Winamac', 'America/Indianapolis', 'America/Inuvik', 'America/Iqaluit',
    'America/Jamaica', 'America/Jujuy', 'America/Juneau', 'America/Kentucky/Monticello',
    'America/Kralendijk', 'America/La_Paz', 'America/Lima', 'America/Los_Angeles',
    'America/Louisville', 'America/Lower_Princes', 'America/Maceio', 'America/Managua',
    'America/Manaus', 'America/Marigot', 'America/Martinique', 'America/Matamoros',
    'America/Mazatlan', 'America/Mendoza', 'America/Menominee', 'America/Merida',
    'America/Metlakatla', 'America/Mexico_City', 'America/Miquelon', 'America/Moncton',
    'America/Monterrey', 'America/Montevideo', 'America/Montserrat', 'America/Nassau',
    'America/New_York', 'America/Nome', 'America/Noronha', 'America/North_Dakota/Beulah',
    'America/North_Dakota/Center', 'America/North_Dakota/New_Salem', 'America/Ojinaga',
    'America/Panama', 'America/Paramaribo', 'America/Phoenix', 'America/Port-au-Prince',
    'America/Port_of_Spain', 'America/Porto_Velho', 'America/Puerto_Rico', 'America/Punta_Arenas',
    'America/Rankin_Inlet', 'America/Recife', 'America/Regina', 'America/Resolute',
    'America/Rio_Branco', 'America/Santarem', 'America/Santiago', 'America/Santo_Domingo',
    'America/Sao_Paulo', 'America/Scoresbysund', 'America/Sitka', 'America/St_Barthelemy',
    'America/St_Johns', 'America/St_Kitts', 'America/St_Lucia', 'America/St_Thomas',
    'America/St_Vincent', 'America/Swift_Current', 'America/Tegucigalpa', 'America/Thule',
    'America/Tijuana', 'America/Toronto', 'America/Tortola', 'America/Vancouver',
    'America/Whitehorse', 'America/Winnipeg', 'America/Yakutat', 'Antarctica/Casey',
    'Antarctica/Davis', 'Antarctica/DumontDUrville', 'Antarctica/Macquarie', 'Antarctica/Mawson',
    'Antarctica/McMurdo', 'Antarctica/Palmer', 'Antarctica/Rothera', 'Antarctica/Syowa',
    'Antarctica/Troll', 'Antarctica/Vostok', 'Arctic/Longyearbyen', 'Asia/Aden', 'Asia/Almaty',
    'Asia/Amman', 'Asia/Anadyr', 'Asia/Aqtau', 'Asia/Aqtobe', 'Asia/Ashgabat', 'Asia/Atyrau',
    'Asia/Baghdad', 'Asia/Bahrain', 'Asia/Baku', 'Asia/Bangkok', 'Asia/Barnaul', 'Asia/Beirut',
    'Asia/Bishkek', 'Asia/Brunei', 'Asia/Calcutta', 'Asia/Chita', 'Asia/Colombo', 'Asia/Damascus',
    'Asia/Dhaka', 'Asia/Dili', 'Asia/Dubai', 'Asia/Dushanbe', 'Asia/Famagusta', 'Asia/Gaza',
    'Asia/Hebron', 'Asia/Ho_Chi_Minh', 'Asia/Hong_Kong', 'Asia/Hovd', 'Asia/Irkutsk',
    'Asia/Jakarta', 'Asia/Jayapura', 'Asia/Jerusalem', 'Asia/Kabul', 'Asia/Kamchatka',
    'Asia/Karachi', 'Asia/Katmandu', 'Asia/Khandyga', 'Asia/Kolkata', 'Asia/Krasnoyarsk',
    'Asia/Kuala_Lumpur', 'Asia/Kuching', 'Asia/Kuwait', 'Asia/Macau', 'Asia/Magadan',
    'Asia/Makassar', 'Asia/Manila', 'Asia/Muscat', 'Asia/Nicosia', 'Asia/Novokuznetsk',
    'Asia/Novosibirsk', 'Asia/Omsk', 'Asia/Oral', 'Asia/Phnom_Penh', 'Asia/Pontianak',
    'Asia/Pyongyang', 'Asia/Qatar', 'Asia/Qostanay', 'Asia/Qyzylorda', 'Asia/Rangoon',
    'Asia/Riyadh', 'Asia/Saigon', 'Asia/Sakhalin', 'Asia/Samarkand', 'Asia/Seoul', 'Asia/Shanghai',
    'Asia/Singapore', 'Asia/Srednekolymsk', 'Asia/Taipei', 'Asia/Tashkent', 'Asia/Tbilisi',
    'Asia/Tehran', 'Asia/Thimphu', 'Asia/Tokyo', 'Asia/Tomsk', 'Asia/Ulaanbaatar', 'Asia/Urumqi',
    'Asia/Ust-Nera', 'Asia/Vientiane', 'Asia/Vladivostok', 'Asia/Yakutsk', 'Asia/Yangon',
    'Asia/Yekaterinburg', 'Asia/Yerevan', 'Atlantic/Azores', 'Atlantic/Bermuda', 'Atlantic/Canary',
    'Atlantic/Cape_Verde', 'Atlantic/Faeroe', 'Atlantic/Madeira', 'Atlantic/Reykjavik',
    'Atlantic/South_Georgia', 'Atlantic/St_Helena', 'Atlantic/Stanley', 'Australia/Adelaide',
    'Australia/Brisbane', 'Australia/Broken_Hill', 'Australia/Darwin', 'Australia/Eucla',
    'Australia/Hobart', 'Australia/Lindeman', 'Australia/Lord_Howe', 'Australia/Melbourne',
    'Australia/Perth', 'Australia/Sydney', 'Europe/Amsterdam', 'Europe/Andorra',
    'Europe/Astrakhan', 'Europe/Athens', 'Europe/Belgrade', 'Europe/Berlin', 'Europe/Bratislava',
    'Europe/Brussels', 'Europe/Bucharest', 'Europe/Budapest', 'Europe/Busingen', 'Europe/Chisinau',
    'Europe/Copenhagen', 'Europe/Dublin', 'Europe/Gibraltar', 'Europe/Guernsey', 'Europe/Helsinki',
    'Europe/Isle_of_Man', 'Europe/Istanbul', 'Europe/Jersey', 'Europe/Kaliningrad', 'Europe/Kiev',
    'Europe/Kirov', 'Europe/Kyiv', 'Europe/Lisbon', 'Europe/Ljubljana', 'Europe/London',
    'Europe/Luxembourg', 'Europe/Madrid', 'Europe/Malta', 'Europe/Mariehamn', 'Europe/Minsk',
    'Europe/Monaco', 'Europe/Moscow', 'Europe/Oslo', 'Europe/Paris', 'Europe/Podgorica',
    'Europe/Prague', 'Europe/Riga', 'Europe/Rome', 'Europe/Samara', 'Europe/San_Marino',
    'Europe/Sarajevo', 'Europe/Saratov', 'Europe/Simferopol', 'Europe/Skopje', 'Europe/Sofia',
    'Europe/Stockholm', 'Europe/Tallinn', 'Europe/Tirane', 'Europe/Ulyanovsk', 'Europe/Vaduz',
    'Europe/Vatican', 'Europe/Vienna', 'Europe/Vilnius', 'Europe/Volgograd', 'Europe/Warsaw',
    'Europe/Zagreb', 'Europe/Zurich', 'GMT', 'Indian/Antananarivo', 'Indian/Chagos',
    'Indian/Christmas', 'Indian/Cocos', 'Indian/Comoro', 'Indian/Kerguelen', 'Indian/Mahe',
    'Indian/Maldives', 'Indian/Mauritius', 'Indian/Mayotte', 'Indian/Reunion', 'Pacific/Apia',
    'Pacific/Auckland', 'Pacific/Bougainville', 'Pacific/Chatham', 'Pacific/Chuuk',
    'Pacific/Easter', 'Pacific/Efate', 'Pacific/Enderbury', 'Pacific/Fakaofo', 'Pacific/Fiji',
    'Pacific/Funafuti', 'Pacific/Galapagos', 'Pacific/Gambier', 'Pacific/Guadalcanal',
    'Pacific/Guam', 'Pacific/Honolulu', 'Pacific/Kiritimati', 'Pacific/Kosrae',
    'Pacific/Kwajalein', 'Pacific/Majuro', 'Pacific/Marquesas', 'Pacific/Midway', 'Pacific/Nauru',
    'Pacific/Niue', 'Pacific/Norfolk', 'Pacific/Noumea', 'Pacific/Pago_Pago', 'Pacific/Palau',
    'Pacific/Pitcairn', 'Pacific/Ponape', 'Pacific/Port_Moresby', 'Pacific/Rarotonga',
    'Pacific/Saipan', 'Pacific/Tahiti', 'Pacific/Tarawa', 'Pacific/Tongatapu', 'Pacific/Truk',
    'Pacific/Wake', 'Pacific/Wallis', 'UTC',
)

# Alternative names, looked up only when a name is not a row of the table.
ALIASES = (
    ('Asia/Calcutta', 'Asia/Kolkata'),
    ('Asia/Rangoon', 'Asia/Yangon'),
    ('Asia/Saigon', 'Asia/Ho_Chi_Minh'),
    ('Australia/Canberra', 'Australia/Sydney'),
    ('Etc/GMT', 'UTC'),
    ('Etc/UTC', 'UTC'),
    ('Europe/Kiev', 'Europe/Kyiv'),
    ('Navajo', 'America/Denver'),
    ('UCT', 'UTC'),
    ('US/Alaska', 'America/Anchorage'),
    ('US/Central', 'America/Chicago'),
    ('US/Eastern', 'America/New_York'),
    ('US/Hawaii', 'Pacific/Honolulu'),
    ('US/Mountain', 'America/Denver'),
    ('US/Pacific', 'America/Los_Angeles'),
    ('Z', 'UTC'),
)

# North American zones keep these abbreviations; every other period is named
# by its offset from GMT.
NORTH_AMERICAN_ABBREVIATIONS = frozenset((
    'EST', 'EDT', 'CST', 'CDT', 'MST', 'MDT', 'PST', 'PDT', 'AKST', 'AKDT',
    'HST', 'HDT', 'HAST', 'HADT', 'AST', 'ADT',
))
# America/* (North, Central and South America and the Caribbean: the South
# American zones never use these letters) and the two North American zones
# filed elsewhere. Asia/Shanghai's CST or Asia/Manila's PST are not ours.
NORTH_AMERICAN_OUTSIDE_AMERICA = frozenset(('Atlantic/Bermuda', 'Pacific/Honolulu'))

INT64_MIN = -(1 << 63)
T1900 = calendar.timegm((1900, 1, 1, 0, 0, 0))
T2100 = calendar.timegm((2100, 1, 1, 0, 0, 0))
MIN_OFFSET = -43200
MAX_OFFSET = 50400

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUTPUT = os.path.join(REPO, 'server', 'qdb-engine', 'src', 'value', 'tz', 'tz_data.cpp')


class GenError(Exception):
    pass


def fail(message):
    raise GenError(message)


# ---------------------------------------------------------------------------
# Reading tzdata

def tzdata_version(tzdir):
    path = os.path.join(tzdir, 'tzdata.zi')
    try:
        with open(path, encoding='utf-8') as f:
            first = f.readline()
    except OSError as e:
        fail(f'cannot read {path}: {e.strerror}')
    m = re.match(r'# version (\S+)$', first.rstrip('\n'))
    if not m:
        fail(f'{path} does not start with a version line')
    return m.group(1)


def tzdata_names(tzdir):
    """Zone and link names that tzdata.zi defines."""
    names = set()
    with open(os.path.join(tzdir, 'tzdata.zi'), encoding='utf-8') as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2 and fields[0] == 'Z':
                names.add(fields[1])
            elif len(fields) >= 3 and fields[0] == 'L':
                names.add(fields[2])
    return names


def read_tzif(path):
    """The 64-bit transitions, periods and footer of a TZif file (version 2+).

    Returns (times, type_of, periods, footer) where periods are
    (offset, isdst, abbreviation) tuples."""
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except OSError as e:
        fail(f'cannot read {path}: {e.strerror}')

    def header(pos):
        if data[pos:pos + 4] != b'TZif':
            fail(f'{path}: not a TZif file')
        return data[pos + 4], struct.unpack_from('>6l', data, pos + 20)

    version, counts = header(0)
    if version < ord('2'):
        fail(f'{path}: TZif version 1 has no 64-bit data')
    isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt = counts
    pos = 44 + timecnt * 5 + typecnt * 6 + charcnt + leapcnt * 8 + isstdcnt + isutcnt
    _, counts = header(pos)
    isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt = counts
    if leapcnt:
        fail(f'{path}: leap-second zone files are not supported')
    pos += 44
    times = list(struct.unpack_from(f'>{timecnt}q', data, pos))
    pos += 8 * timecnt
    type_of = list(data[pos:pos + timecnt])
    pos += timecnt
    raw_types = [struct.unpack_from('>lBB', data, pos + 6 * k) for k in range(typecnt)]
    pos += 6 * typecnt
    chars = data[pos:pos + charcnt]
    pos += charcnt + isstdcnt + isutcnt
    periods = []
    for offset, isdst, abbr_at in raw_types:
        end = chars.index(b'\0', abbr_at)
        periods.append((offset, isdst, chars[abbr_at:end].decode('ascii')))
    if data[pos:pos + 1] != b'\n':
        fail(f'{path}: no footer')
    end = data.index(b'\n', pos + 1)
    footer = data[pos + 1:end].decode('ascii')
    if any(times[k] >= times[k + 1] for k in range(len(times) - 1)):
        fail(f'{path}: transitions out of order')
    return times, type_of, periods, footer


# ---------------------------------------------------------------------------
# POSIX TZ strings (the footer rule for instants after the last transition)

class PosixTz:
    def __init__(self, text):
        self.text = text
        self.pos = 0
        self.std_abbr = self.name()
        self.std_offset = -self.clock()
        self.dst_abbr = None
        if self.pos == len(text):
            return
        self.dst_abbr = self.name()
        if self.pos < len(text) and text[self.pos] != ',':
            self.dst_offset = -self.clock()
        else:
            self.dst_offset = self.std_offset + 3600
        if self.pos == len(text):
            fail(f'TZ string {text!r} has no rule for its daylight time')
        self.expect(',')
        self.start = self.rule()
        self.expect(',')
        self.end = self.rule()
        if self.pos != len(text):
            fail(f'TZ string {text!r} has trailing text')

    def expect(self, ch):
        if self.text[self.pos:self.pos + 1] != ch:
            fail(f'TZ string {self.text!r}: expected {ch!r} at {self.pos}')
        self.pos += 1

    def name(self):
        t = self.text
        if t[self.pos:self.pos + 1] == '<':
            end = t.index('>', self.pos)
            name = t[self.pos + 1:end]
            self.pos = end + 1
        else:
            m = re.compile('[A-Za-z]{3,}').match(t, self.pos)
            if not m:
                fail(f'TZ string {t!r}: expected a name at {self.pos}')
            name = m.group(0)
            self.pos = m.end()
        return name

    def clock(self):
        m = re.compile(r'([+-]?)(\d{1,3})(?::(\d{2}))?(?::(\d{2}))?').match(self.text, self.pos)
        if not m:
            fail(f'TZ string {self.text!r}: expected a time at {self.pos}')
        self.pos = m.end()
        value = int(m.group(2)) * 3600 + int(m.group(3) or 0) * 60 + int(m.group(4) or 0)
        return -value if m.group(1) == '-' else value

    def rule(self):
        t = self.text
        if t[self.pos] == 'J':
            m = re.compile(r'J(\d{1,3})').match(t, self.pos)
            date = ('J', int(m.group(1)))
        elif t[self.pos] == 'M':
            m = re.compile(r'M(\d{1,2})\.(\d)\.(\d)').match(t, self.pos)
            date = ('M', int(m.group(1)), int(m.group(2)), int(m.group(3)))
        else:
            m = re.compile(r'(\d{1,3})').match(t, self.pos)
            date = ('n', int(m.group(1)))
        if not m:
            fail(f'TZ string {t!r}: expected a date at {self.pos}')
        self.pos = m.end()
        at = 7200
        if t[self.pos:self.pos + 1] == '/':
            self.pos += 1
            at = self.clock()
        return date, at

    @staticmethod
    def day(year, date):
        """Days since 1970-01-01 of a rule's date in a year."""
        jan1 = datetime.date(year, 1, 1).toordinal() - datetime.date(1970, 1, 1).toordinal()
        if date[0] == 'J':
            n = date[1] - 1
            if calendar.isleap(year) and date[1] >= 60:
                n += 1
            return jan1 + n
        if date[0] == 'n':
            return jan1 + date[1]
        _, month, week, weekday = date
        first = datetime.date(year, month, 1)
        first_sunday_based = (first.weekday() + 1) % 7
        mday = 1 + (weekday - first_sunday_based) % 7 + 7 * (week - 1)
        length = calendar.monthrange(year, month)[1]
        while mday > length:
            mday -= 7
        return first.toordinal() - datetime.date(1970, 1, 1).toordinal() + mday - 1

    def transitions(self, year):
        """(instant, period) for the year's two changes, in order."""
        (sdate, sat), (edate, eat) = self.start, self.end
        to_dst = self.day(year, sdate) * 86400 + sat - self.std_offset
        to_std = self.day(year, edate) * 86400 + eat - self.dst_offset
        dst = (self.dst_offset, 1, self.dst_abbr)
        std = (self.std_offset, 0, self.std_abbr)
        return sorted(((to_dst, dst), (to_std, std)))


# ---------------------------------------------------------------------------
# Rows

def abbreviation(zone, offset, tz_abbr):
    if zone in ('UTC', 'GMT'):
        if offset != 0:
            fail(f'{zone} has offset {offset}')
        return 'UTC'
    north_american = zone.startswith('America/') or zone in NORTH_AMERICAN_OUTSIDE_AMERICA
    if north_american and tz_abbr in NORTH_AMERICAN_ABBREVIATIONS:
        return tz_abbr
    if offset == 0:
        return 'GMT'
    sign = '+' if offset > 0 else '-'
    hours, rest = divmod(abs(offset), 3600)
    minutes, seconds = divmod(rest, 60)
    text = f'GMT{sign}{hours}'
    if minutes or seconds:
        text += f':{minutes:02d}'
    if seconds:
        text += f':{seconds:02d}'
    return text


def carried(zone, period):
    offset, isdst, tz_abbr = period
    if not MIN_OFFSET <= offset <= MAX_OFFSET:
        fail(f'{zone}: offset {offset} out of range')
    return (offset, abbreviation(zone, offset, tz_abbr), isdst)


def build_rows(zone, initial, changes):
    """The table's rows from the period at 1900 and the changes after it."""
    rows = [(INT64_MIN, carried(zone, initial))]
    for t, period in changes:
        if not T1900 <= t < T2100:
            fail(f'{zone}: change at {t} outside 1900-2099')
        p = carried(zone, period)
        if p != rows[-1][1]:
            rows.append((t, p))
    return rows


def zone_from_tzif(zone, tzdir):
    times, type_of, periods, footer = read_tzif(os.path.join(tzdir, zone))
    initial = periods[0]
    changes = []
    for t, k in zip(times, type_of):
        if t < T1900:
            initial = periods[k]
        elif t < T2100:
            changes.append((t, periods[k]))
    rule = PosixTz(footer) if footer else None
    if rule and rule.dst_abbr is not None:
        if not times:
            fail(f'{zone}: a daylight rule without transitions is not supported')
        last = times[-1]
        first_year = max(1900, time.gmtime(last).tm_year) if last >= T1900 else 1900
        for year in range(first_year, 2100):
            for t, period in rule.transitions(year):
                if last < t < T2100 and t >= T1900:
                    changes.append((t, period))
    return build_rows(zone, initial, changes)


# ---------------------------------------------------------------------------
# Cross-check against zdump

ZDUMP_LINE = re.compile(
    r'(\S+)\s+(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d -?\d+) UT = '
    r'\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d -?\d+ (\S+) isdst=(\d) gmtoff=(-?\d+)$')


def zdump_instant(text):
    _, mon, mday, hms, year = text.split()
    month = ('Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov',
             'Dec').index(mon) + 1
    h, m, s = (int(x) for x in hms.split(':'))
    return calendar.timegm((int(year), month, int(mday), h, m, s))


def verify(tables, tzdir):
    env = dict(os.environ, TZDIR=tzdir)
    out = subprocess.run(['zdump', '-V', '-c', '1900,2100', *ZONES], env=env, check=True,
                         capture_output=True, text=True).stdout
    seen = {}
    for line in out.splitlines():
        m = ZDUMP_LINE.match(line)
        if not m:
            fail(f'zdump: cannot read {line!r}')
        zone, ut, abbr, isdst, gmtoff = m.groups()
        seen.setdefault(zone, []).append((zdump_instant(ut), (int(gmtoff), int(isdst), abbr)))
    bad = 0
    for zone in ZONES:
        lines = seen.get(zone, [])
        if len(lines) % 2:
            fail(f'zdump: odd number of lines for {zone}')
        if not lines:
            ok = len(tables[zone]) == 1
        else:
            changes = [lines[k + 1] for k in range(0, len(lines), 2)]
            ok = build_rows(zone, lines[0][1], changes) == tables[zone]
        if not ok:
            bad += 1
            print(f'gen_tz: {zone} differs from zdump', file=sys.stderr)
    if bad:
        fail(f'{bad} zones differ from zdump')


# ---------------------------------------------------------------------------
# Output

def wrapped(items, indent='    ', width=100):
    lines, line = [], indent
    for item in items:
        piece = item + ','
        if len(line) + len(piece) + 1 > width and line != indent:
            lines.append(line.rstrip())
            line = indent
        line += piece + ' '
    if line != indent:
        lines.append(line.rstrip())
    return lines


def string_literal_lines(text, indent='    ', width=100):
    """A C string literal split into adjacent pieces that fit the width."""
    lines, piece = [], ''
    for ch in text:
        esc = '\\0' if ch == '\0' else ch
        if len(indent) + len(piece) + len(esc) + 2 > width:
            lines.append(f'{indent}"{piece}"')
            piece = ''
        piece += esc
    lines.append(f'{indent}"{piece}"')
    return lines


def render(version, tables):
    periods = sorted({p for rows in tables.values() for _, p in rows})
    abbreviations = sorted({p[1] for p in periods})
    abbr_at, pool = {}, ''
    for a in abbreviations:
        if not 3 <= len(a) <= 12:
            fail(f'abbreviation {a!r} is not 3 to 12 characters')
        abbr_at[a] = len(pool)
        pool += a + '\0'
    period_index = {p: k for k, p in enumerate(periods)}
    if len(periods) > 0xFFFF or len(pool) > 0xFFFF:
        fail('too many periods or abbreviations for 16-bit indices')

    zone_index = {z: k for k, z in enumerate(ZONES)}
    total = sum(len(rows) for rows in tables.values())

    out = [
        f'// tz_data.cpp: the built-in zone table. Generated by tools/gen_tz.py from tzdata',
        f'// {version}; do not edit, run the generator instead.',
        f'// {len(ZONES)} zones, {total} transitions, {len(periods)} periods.',
        '#include "value/tz/tz_data.h"',
        '',
        'namespace qdb::tz_data {',
        '',
        'namespace {',
        'constexpr std::int64_t kMin = INT64_MIN;',
        '}  // namespace',
        '',
        f'const std::size_t kTransitionCount = {total};',
        f'const std::size_t kAliasCount = {len(ALIASES)};',
        '',
        'const char kNames[] =',
        *(f'    "{z}"' for z in ZONES),
        ';',
        '',
        'const Zone kZones[kZoneCount + 1] = {',
    ]
    name_at, first = 0, 0
    for zone in ZONES:
        out.append(f'    {{{name_at}, {first}}},  // {zone_index[zone]} {zone}')
        name_at += len(zone)
        first += len(tables[zone])
    out.append(f'    {{{name_at}, {first}}},')
    out.append('};')
    out.append('')
    out.append('const std::int64_t kStarts[] = {')
    for zone in ZONES:
        out.append(f'    // {zone}')
        out.extend(wrapped('kMin' if t == INT64_MIN else str(t) for t, _ in tables[zone]))
    out.append('};')
    out.append('')
    out.append('const std::uint16_t kPeriodOf[] = {')
    for zone in ZONES:
        out.append(f'    // {zone}')
        out.extend(wrapped(str(period_index[p]) for _, p in tables[zone]))
    out.append('};')
    out.append('')
    out.append('const Period kPeriods[] = {')
    for k, (offset, abbr, dst) in enumerate(periods):
        out.append(f'    {{{offset}, {abbr_at[abbr]}, {dst}}},  // {k} {abbr}')
    out.append('};')
    out.append('')
    out.append('const char kAbbreviations[] =')
    out.extend(string_literal_lines(pool))
    out.append(';')
    out.append('')
    out.append('const char kAliasNames[] =')
    out.extend(f'    "{a}"' for a, _ in ALIASES)
    out.append(';')
    out.append('')
    out.append('const Alias kAliases[] = {')
    at = 0
    for alias, target in ALIASES:
        out.append(f'    {{{at}, {len(alias)}, {zone_index[target]}}},  // {alias} -> {target}')
        at += len(alias)
    out.append('};')
    out.append('')
    out.append('}  // namespace qdb::tz_data')
    return '\n'.join(out) + '\n'


def check_names(tzdir):
    if list(ZONES) != sorted(ZONES, key=lambda z: z.encode()) or len(set(ZONES)) != len(ZONES):
        fail('zone names are not sorted and unique')
    aliases = [a for a, _ in ALIASES]
    if aliases != sorted(aliases, key=lambda a: a.encode()) or len(set(aliases)) != len(aliases):
        fail('alias names are not sorted and unique')
    for _, target in ALIASES:
        if target not in ZONES:
            fail(f'alias target {target} is not a zone')
    known = tzdata_names(tzdir)
    missing = [z for z in ZONES if z not in known]
    missing += [z for z in ZONES if not os.path.isfile(os.path.join(tzdir, z))]
    if missing:
        fail('not in tzdata: ' + ', '.join(sorted(set(missing))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--output', default=DEFAULT_OUTPUT, help='file to write')
    parser.add_argument('--tzdir', default='/usr/share/zoneinfo', help='compiled tzdata')
    parser.add_argument('--verify', action='store_true', help='cross-check with zdump')
    args = parser.parse_args()
    try:
        version = tzdata_version(args.tzdir)
        check_names(args.tzdir)
        tables = {z: zone_from_tzif(z, args.tzdir) for z in ZONES}
        if args.verify:
            verify(tables, args.tzdir)
        text = render(version, tables)
    except GenError as e:
        print(f'gen_tz: {e}', file=sys.stderr)
        return 1
    tmp = args.output + '.tmp'
    with open(tmp, 'w', encoding='ascii', newline='\n') as f:
        f.write(text)
    os.replace(tmp, args.output)
    return 0


if __name__ == '__main__':
    sys.exit(main())
