# -*- coding: utf-8 -*-
"""A python-dbusmock template playing the BlueZ side of the Bluetooth LE
peripheral role: the bluez5 template's adapter hci0, plus GattManager1 and
LEAdvertisingManager1 on it, plus a control interface through which a test
makes the fake call back into the registered application the way BlueZ does
(every such call leaves from the org.bluez connection).

Control interface org.quonet.FakeBluez on /:
  SetMode(method, mode)        mode "ok", "refuse" or "hang" for
                               RegisterApplication / RegisterAdvertisement
  AppObjects() -> s            JSON of the application's GetManagedObjects
  AdvertProps() -> s           JSON of the advertisement's GetAll
  ReadValue(uuid, offset) -> ay
  AcquireWrite(device, mtu) -> (h, q)
  StartNotify() / StopNotify()
  Signals() -> s               JSON list of the PropertiesChanged seen

Remote devices, for the central role (Device1 objects under an adapter, each
with GattService1 / GattCharacteristic1 children):
  AddPeer(adapter, address, spec) -> o
                               spec is JSON: Device1 properties to set
                               ("AddressType", "RSSI", "UUIDs",
                               "ManufacturerData" {company: hex}, a null
                               value leaves the property out), "resolve"
                               (Connect sets ServicesResolved; default true)
                               and "services": [{"uuid", "chars": [{"uuid",
                               "value" hex, "mtu" (null: no MTU)}]}]
                               (default: our service with its three
                               characteristics and a 16-byte identity)
  SetDeviceProps(path, spec)   sets (PropertiesChanged) or removes (null)
                               properties of a device
  Notify(path, hex)            a notification: PropertiesChanged(Value)
  RemovePath(path)             removes an object (InterfacesRemoved)
  Release()                    answers every call parked by "hang"
Adapters: the template parameter "adapters" lists them (default ["hci0"];
[] for none); AddBluezAdapter(name) -> o adds one later. The fake bridges
its adapters: see "the bridge between adapters" below.

SetMode also takes the central calls (SetDiscoveryFilter, StartDiscovery,
Connect, ReadValue, WriteValue, StartNotify) and the mode "refuse-at:N"
(the N-th call from now on is refused, the others answered). Every call of
a remote device or of discovery is logged with its object path.
"""

import json
import os
import socket

import dbus
import dbus.service

from dbusmock import mockobject
from dbusmock.templates import bluez5

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

CONTROL_IFACE = 'org.quonet.FakeBluez'
GATT_MANAGER_IFACE = 'org.bluez.GattManager1'
ADV_MANAGER_IFACE = 'org.bluez.LEAdvertisingManager1'
CHRC_IFACE = 'org.bluez.GattCharacteristic1'
ADV_IFACE = 'org.bluez.LEAdvertisement1'
OM_IFACE = 'org.freedesktop.DBus.ObjectManager'
PROPS_IFACE = 'org.freedesktop.DBus.Properties'
ADAPTER_PATH = '/org/bluez/hci0'
ADAPTER_IFACE_NAME = 'org.bluez.Adapter1'
CALL_TIMEOUT = 5.0


class State:
    modes = {}
    apps = {}         # adapter path -> (owner, root path)
    objects = {}      # adapter path -> plain-JSON form of the application's GetManagedObjects
    adverts = {}      # adapter path -> (owner, path)
    signals = []
    parked = []       # replies held back by "hang"


def plain(value):
    """dbus-python values as JSON-friendly ones; byte arrays become hex."""
    if isinstance(value, dbus.Array) and value.signature == 'y':
        return bytes(value).hex()
    if isinstance(value, dbus.Byte):
        return int(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (int, float)):
        return int(value) if not isinstance(value, float) else float(value)
    return repr(value)


def mock():
    return mockobject.objects['/']


def bus():
    return mock().connection


def log(text):
    mock().log(text)


def on_properties_changed(interface, changed, invalidated, path=None, sender=None):
    State.signals.append({'path': str(path), 'sender': str(sender), 'interface': str(interface),
                          'changed': plain(changed), 'invalidated': plain(invalidated)})


def held_back(method, what, ok, err):
    """Whether SetMode made `method` refuse or never answer."""
    mode = State.modes.get(method, 'ok')
    if mode.startswith('refuse-at:'):
        left = int(mode.split(':', 1)[1]) - 1
        State.modes[method] = 'ok' if left == 0 else f'refuse-at:{left}'
        mode = 'refuse' if left == 0 else 'ok'
    if mode == 'hang':
        State.parked.append((ok, err))
    elif mode == 'refuse':
        err(dbus.exceptions.DBusException(what + ' refused', name='org.bluez.Error.Failed'))
    return mode in ('hang', 'refuse')


@dbus.service.method(GATT_MANAGER_IFACE, in_signature='oa{sv}', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'err'))
def RegisterApplication(adapter, root, options, sender=None, ok=None, err=None):
    log(f'RegisterApplication {root} {json.dumps(plain(options))} from {sender}')
    if held_back('RegisterApplication', 'application', ok, err):
        return

    # Like BlueZ, read the application's objects before answering.
    def got(objects):
        State.apps[adapter.path] = (str(sender), str(root))
        State.objects[adapter.path] = plain(objects)
        log(f'GetManagedObjects {root} -> {json.dumps(State.objects[adapter.path], sort_keys=True)}')
        ok()

    def failed(error):
        log(f'GetManagedObjects {root} failed: {error.get_dbus_name()}')
        err(dbus.exceptions.DBusException('no objects', name='org.bluez.Error.Failed'))

    bus().call_async(sender, root, OM_IFACE, 'GetManagedObjects', '', (), got, failed, timeout=CALL_TIMEOUT)


@dbus.service.method(GATT_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def UnregisterApplication(adapter, root, sender=None):
    log(f'UnregisterApplication {root} from {sender}')
    if State.apps.get(adapter.path) != (str(sender), str(root)):
        raise dbus.exceptions.DBusException('not registered', name='org.bluez.Error.DoesNotExist')
    del State.apps[adapter.path]
    State.objects.pop(adapter.path, None)


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='oa{sv}', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'err'))
def RegisterAdvertisement(adapter, path, options, sender=None, ok=None, err=None):
    log(f'RegisterAdvertisement {path} {json.dumps(plain(options))} from {sender}')
    if held_back('RegisterAdvertisement', 'advertisement', ok, err):
        return
    State.adverts[adapter.path] = (str(sender), str(path))
    ok()
    bridge_advertise(adapter.path, str(sender), str(path))


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def UnregisterAdvertisement(adapter, path, sender=None):
    log(f'UnregisterAdvertisement {path} from {sender}')
    if State.adverts.get(adapter.path) != (str(sender), str(path)):
        raise dbus.exceptions.DBusException('not registered', name='org.bluez.Error.DoesNotExist')
    del State.adverts[adapter.path]


def app_call(path, iface, method, signature, args):
    if ADAPTER_PATH not in State.apps:
        raise dbus.exceptions.DBusException('no application', name='org.bluez.Error.DoesNotExist')
    return bus().call_blocking(State.apps[ADAPTER_PATH][0], path, iface, method, signature, args,
                               timeout=CALL_TIMEOUT)


def characteristic(uuid, adapter=ADAPTER_PATH):
    for path, interfaces in (State.objects.get(adapter) or {}).items():
        if interfaces.get(CHRC_IFACE, {}).get('UUID') == uuid:
            return path
    raise dbus.exceptions.DBusException('no characteristic ' + uuid, name='org.bluez.Error.DoesNotExist')


NOTIFY_UUID = '37145b00-442d-4a94-917f-8f42c5da28e4'
WRITE_UUID = '37145b00-442d-4a94-917f-8f42c5da28e5'


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='')
def SetMode(_self, method, mode):
    State.modes[str(method)] = str(mode)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='s')
def AppObjects(_self):
    return json.dumps(State.objects.get(ADAPTER_PATH))


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='s')
def AdvertProps(_self):
    if ADAPTER_PATH not in State.adverts:
        raise dbus.exceptions.DBusException('no advertisement', name='org.bluez.Error.DoesNotExist')
    owner, path = State.adverts[ADAPTER_PATH]
    props = bus().call_blocking(owner, path, PROPS_IFACE, 'GetAll', 's', (ADV_IFACE,), timeout=CALL_TIMEOUT)
    return json.dumps(plain(props))


@dbus.service.method(CONTROL_IFACE, in_signature='sq', out_signature='ay')
def ReadValue(_self, uuid, offset):
    value = app_call(characteristic(str(uuid)), CHRC_IFACE, 'ReadValue', 'a{sv}',
                     ({'offset': dbus.UInt16(offset), 'mtu': dbus.UInt16(185),
                       'device': dbus.ObjectPath(ADAPTER_PATH + '/dev_AA_BB_CC_DD_EE_FF')},))
    log(f'ReadValue {uuid} offset {offset} -> {bytes(value).hex()}')
    return dbus.ByteArray(bytes(value))


@dbus.service.method(CONTROL_IFACE, in_signature='sq', out_signature='hq')
def AcquireWrite(_self, device, mtu):
    fd, got_mtu = app_call(characteristic(WRITE_UUID), CHRC_IFACE, 'AcquireWrite', 'a{sv}',
                           ({'device': dbus.ObjectPath(device), 'mtu': dbus.UInt16(mtu),
                             'link': dbus.String('LE')},))
    log(f'AcquireWrite {device} mtu {mtu} -> mtu {int(got_mtu)}')
    return (fd, got_mtu)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def StartNotify(_self):
    app_call(characteristic(NOTIFY_UUID), CHRC_IFACE, 'StartNotify', '', ())
    log('StartNotify')


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def StopNotify(_self):
    app_call(characteristic(NOTIFY_UUID), CHRC_IFACE, 'StopNotify', '', ())
    log('StopNotify')


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='s')
def Signals(_self):
    return json.dumps(State.signals)


DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
OUR_SERVICE = '37145b00-442d-4a94-917f-8f42c5da28e3'
IDENT_UUID = '37145b00-442d-4a94-917f-8f42c5da28e6'


def variant(value, signature=None):
    """A Python value as the typed D-Bus value of a property."""
    if isinstance(value, bool):
        return dbus.Boolean(value, variant_level=1)
    if signature == 'n':
        return dbus.Int16(value, variant_level=1)
    if signature == 'q':
        return dbus.UInt16(value, variant_level=1)
    if signature == 'ay':
        return dbus.Array([dbus.Byte(b) for b in value], signature='y', variant_level=1)
    if signature == 'as':
        return dbus.Array([dbus.String(v) for v in value], signature='s', variant_level=1)
    if signature == 'a{qv}':
        return dbus.Dictionary({dbus.UInt16(int(k)): dbus.Array([dbus.Byte(b) for b in bytes.fromhex(v)],
                                                                 signature='y', variant_level=1)
                                for k, v in value.items()}, signature='qv', variant_level=1)
    return dbus.String(value, variant_level=1)


DEVICE_TYPES = {'RSSI': 'n', 'UUIDs': 'as', 'ManufacturerData': 'a{qv}', 'Connected': 'b',
                'ServicesResolved': 'b', 'AddressType': 's', 'Address': 's'}


def emit_changed(obj, interface, changed):
    obj.EmitSignal(PROPS_IFACE, 'PropertiesChanged', 'sa{sv}as', [interface, changed, dbus.Array([], signature='s')])


def set_props(obj, interface, spec, emit=True):
    changed = {}
    for key, value in spec.items():
        if value is None:
            obj.props[interface].pop(key, None)
            continue
        typed = variant(value, DEVICE_TYPES.get(key))
        obj.props[interface][key] = typed
        changed[key] = typed
    if emit and changed:
        emit_changed(obj, interface, changed)


def parked_or_refused(method, path, ok, err):
    return held_back(method, f'{method} on {path}', ok, err)


def default_services():
    return [{'uuid': OUR_SERVICE, 'chars': [
        {'uuid': NOTIFY_UUID, 'value': '', 'mtu': 517},
        {'uuid': WRITE_UUID, 'value': '', 'mtu': 517},
        {'uuid': IDENT_UUID, 'value': '00112233445566778899aabbccddeeff', 'mtu': 517}]}]


def options_text(options):
    return json.dumps(plain(options), sort_keys=True)


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def DeviceConnect(device, ok=None, err=None):
    log(f'Connect {device.path}')
    if parked_or_refused('Connect', device.path, ok, err):
        return
    device.props[DEVICE_IFACE]['Connected'] = dbus.Boolean(True, variant_level=1)
    emit_changed(device, DEVICE_IFACE, {'Connected': dbus.Boolean(True, variant_level=1)})
    if device.resolve:
        device.props[DEVICE_IFACE]['ServicesResolved'] = dbus.Boolean(True, variant_level=1)
        emit_changed(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True, variant_level=1)})
    ok()


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def DeviceDisconnect(device, ok=None, err=None):
    log(f'Disconnect {device.path}')
    if parked_or_refused('Disconnect', device.path, ok, err):
        return
    was = bool(device.props[DEVICE_IFACE].get('Connected', False))
    device.props[DEVICE_IFACE]['Connected'] = dbus.Boolean(False, variant_level=1)
    device.props[DEVICE_IFACE]['ServicesResolved'] = dbus.Boolean(False, variant_level=1)
    if was:
        emit_changed(device, DEVICE_IFACE, {'Connected': dbus.Boolean(False, variant_level=1),
                                            'ServicesResolved': dbus.Boolean(False, variant_level=1)})
    ok()


@dbus.service.method(CHRC_IFACE, in_signature='a{sv}', out_signature='ay', async_callbacks=('ok', 'err'))
def ChrcReadValue(chrc, options, ok=None, err=None):
    log(f'ReadValue {chrc.path} {options_text(options)}')
    if parked_or_refused('ReadValue', chrc.path, ok, err):
        return
    ok(dbus.ByteArray(bytes(chrc.props[CHRC_IFACE].get('Value', []))))


@dbus.service.method(CHRC_IFACE, in_signature='aya{sv}', out_signature='', async_callbacks=('ok', 'err'))
def ChrcWriteValue(chrc, value, options, ok=None, err=None):
    log(f'WriteValue {chrc.path} {bytes(value).hex()} {options_text(options)}')
    if parked_or_refused('WriteValue', chrc.path, ok, err):
        return
    ok()


@dbus.service.method(CHRC_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def ChrcStartNotify(chrc, ok=None, err=None):
    log(f'StartNotify {chrc.path}')
    if parked_or_refused('StartNotify', chrc.path, ok, err):
        return
    ok()


@dbus.service.method(CHRC_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def ChrcStopNotify(chrc, ok=None, err=None):
    log(f'StopNotify {chrc.path}')
    ok()


def add_object(path, interface, props, methods):
    mock().AddObject(path, interface, props, [])
    obj = mockobject.objects[path]
    for fn, name in methods:
        obj.methods.setdefault(interface, {})[name] = (fn._dbus_in_signature, fn._dbus_out_signature, '', fn)
    return obj


@dbus.service.method(CONTROL_IFACE, in_signature='sss', out_signature='o')
def AddPeer(_self, adapter, address, spec_text):
    spec = json.loads(str(spec_text))
    adapter_path = '/org/bluez/' + str(adapter)
    path = adapter_path + '/dev_' + str(address).upper().replace(':', '_')
    props = {'Address': variant(str(address).upper()), 'AddressType': variant('public'),
             'Alias': variant(str(address)), 'Adapter': dbus.ObjectPath(adapter_path, variant_level=1),
             'RSSI': variant(-60, 'n'), 'UUIDs': variant([OUR_SERVICE], 'as'),
             'ManufacturerData': variant({}, 'a{qv}'), 'Connected': variant(False),
             'ServicesResolved': variant(False), 'Paired': variant(False)}
    device = add_object(path, DEVICE_IFACE, props, [(DeviceConnect, 'Connect'), (DeviceDisconnect, 'Disconnect')])
    set_props(device, DEVICE_IFACE, {k: v for k, v in spec.items() if k[0].isupper()}, emit=False)
    device.resolve = spec.get('resolve', True)
    interfaces = {DEVICE_IFACE: device.props[DEVICE_IFACE]}
    mock().EmitSignal(OM_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [dbus.ObjectPath(path), interfaces])
    for s_index, service in enumerate(spec.get('services', default_services())):
        s_path = f'{path}/service{s_index:04x}'
        add_object(s_path, SERVICE_IFACE, {'UUID': variant(service['uuid']), 'Primary': variant(True),
                                           'Device': dbus.ObjectPath(path, variant_level=1)}, [])
        for c_index, chrc in enumerate(service.get('chars', [])):
            c_props = {'UUID': variant(chrc['uuid']), 'Service': dbus.ObjectPath(s_path, variant_level=1),
                       'Value': variant(bytes.fromhex(chrc.get('value', '')), 'ay'),
                       'Flags': variant(['read', 'write', 'notify'], 'as')}
            if chrc.get('mtu') is not None:
                c_props['MTU'] = variant(chrc['mtu'], 'q')
            add_object(f'{s_path}/char{c_index:04x}', CHRC_IFACE, c_props,
                       [(ChrcReadValue, 'ReadValue'), (ChrcWriteValue, 'WriteValue'),
                        (ChrcStartNotify, 'StartNotify'), (ChrcStopNotify, 'StopNotify')])
    log(f'AddPeer {path}')
    return dbus.ObjectPath(path)


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='')
def SetDeviceProps(_self, path, spec_text):
    set_props(mockobject.objects[str(path)], DEVICE_IFACE, json.loads(str(spec_text)))


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='')
def Notify(_self, path, value):
    chrc = mockobject.objects[str(path)]
    typed = variant(bytes.fromhex(str(value)), 'ay')
    chrc.props[CHRC_IFACE]['Value'] = typed
    emit_changed(chrc, CHRC_IFACE, {'Value': typed})


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def RemovePath(_self, path):
    path = str(path)
    interfaces = list(mockobject.objects[path].props.keys())
    mock().RemoveObject(path)
    mock().EmitSignal(OM_IFACE, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), interfaces])


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def Release(_self):
    parked, State.parked = State.parked, []
    for ok, _err in parked:
        ok()


@dbus.service.method(ADAPTER_IFACE_NAME, in_signature='a{sv}', out_signature='', async_callbacks=('ok', 'err'))
def AdapterSetDiscoveryFilter(adapter, discovery_filter, ok=None, err=None):
    log(f'SetDiscoveryFilter {adapter.path} {options_text(discovery_filter)}')
    if parked_or_refused('SetDiscoveryFilter', adapter.path, ok, err):
        return
    ok()


@dbus.service.method(ADAPTER_IFACE_NAME, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def AdapterStartDiscovery(adapter, ok=None, err=None):
    log(f'StartDiscovery {adapter.path}')
    if parked_or_refused('StartDiscovery', adapter.path, ok, err):
        return
    adapter.props[ADAPTER_IFACE_NAME]['Discovering'] = dbus.Boolean(True, variant_level=1)
    ok()


@dbus.service.method(ADAPTER_IFACE_NAME, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def AdapterStopDiscovery(adapter, ok=None, err=None):
    log(f'StopDiscovery {adapter.path}')
    adapter.props[ADAPTER_IFACE_NAME]['Discovering'] = dbus.Boolean(False, variant_level=1)
    ok()


def install_adapter_methods(adapter):
    for fn, name in ((AdapterSetDiscoveryFilter, 'SetDiscoveryFilter'), (AdapterStartDiscovery, 'StartDiscovery'),
                     (AdapterStopDiscovery, 'StopDiscovery')):
        adapter.methods.setdefault(ADAPTER_IFACE_NAME, {})[name] = (fn._dbus_in_signature, fn._dbus_out_signature,
                                                                   '', fn)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='sss', out_signature='s')
def AddDevice(self, adapter_device_name, device_address, alias):
    """bluez5's AddDevice, with ManufacturerData typed a{qv} as BlueZ has it."""
    path = bluez5.AddDevice(self, adapter_device_name, device_address, alias)
    mockobject.objects[path].props[bluez5.DEVICE_IFACE]['ManufacturerData'] = dbus.Dictionary(
        {}, signature='qv', variant_level=1)
    return path


def _get_like_bluez(original):
    # BlueZ answers a property it does not have with InvalidArgs.
    def get(self, interface_name, property_name):
        try:
            return original(self, interface_name, property_name)
        except dbus.exceptions.DBusException as e:
            if e.get_dbus_name() and e.get_dbus_name().endswith('.UnknownProperty'):
                raise dbus.exceptions.DBusException('No such property ' + property_name,
                                                    name='org.freedesktop.DBus.Error.InvalidArgs') from e
            raise
    return get


# ---- the bridge between adapters ----
#
# Each advertisement registered on one adapter shows up as a device under
# every other adapter: the advertiser's adapter address, its UUIDs and
# ManufacturerData, RSSI -50. Connect mirrors the advertiser's GATT objects
# under that device; ReadValue and StartNotify go to the advertiser's
# objects and their PropertiesChanged(Value) come back on the mirror. The
# first WriteValue makes the fake AcquireWrite from the advertiser (device:
# the writer's address under the advertiser's adapter); each write is then
# one message on that socket. Disconnect, or the bus name of either side
# vanishing, closes the socket and sets Connected false.

BRIDGE_RSSI = -50
BRIDGE_MTU = 517


class Bridge:
    devices = {}   # device path -> {'local': adapter path, 'remote': adapter path}
    links = {}     # device path -> Link


class Link:
    def __init__(self, device_path, central, local, remote):
        self.device_path = device_path
        self.central = central        # the Connect caller's unique name
        self.local = local            # the central's adapter
        self.remote = remote          # the advertiser's adapter
        self.owner = State.apps[remote][0]
        self.mirrors = {}             # mirror path -> the advertiser's object path
        self.watches = []
        self.sock = None
        self.acquiring = False
        self.waiting = []             # writes parked while AcquireWrite runs


def adapter_address(adapter_path):
    return str(mockobject.objects[adapter_path].props[ADAPTER_IFACE_NAME]['Address'])


def device_path_of(adapter_path, address):
    return adapter_path + '/dev_' + address.upper().replace(':', '_')


def bridge_advertise(adapter_path, owner, advert_path):
    def got(props):
        spec = {'Address': adapter_address(adapter_path), 'AddressType': 'public', 'RSSI': BRIDGE_RSSI,
                'UUIDs': [str(u) for u in props.get('ServiceUUIDs', [])],
                'ManufacturerData': {str(int(k)): bytes(v).hex() for k, v in props.get('ManufacturerData', {}).items()}}
        for other in adapters():
            if other != adapter_path:
                bridge_device(other, adapter_path, spec)

    def failed(error):
        log(f'bridge: advertisement {advert_path} unreadable: {error.get_dbus_name()}')

    bus().call_async(owner, advert_path, PROPS_IFACE, 'GetAll', 's', (ADV_IFACE,), got, failed, timeout=CALL_TIMEOUT)


def bridge_device(local, remote, spec):
    path = device_path_of(local, spec['Address'])
    if path in mockobject.objects:
        set_props(mockobject.objects[path], DEVICE_IFACE, {k: spec[k] for k in ('UUIDs', 'ManufacturerData', 'RSSI')})
        return
    props = {'Alias': variant(spec['Address']), 'Adapter': dbus.ObjectPath(local, variant_level=1),
             'Connected': variant(False), 'ServicesResolved': variant(False), 'Paired': variant(False)}
    device = add_object(path, DEVICE_IFACE, props, [(BridgeConnect, 'Connect'), (BridgeDisconnect, 'Disconnect')])
    set_props(device, DEVICE_IFACE, spec, emit=False)
    Bridge.devices[path] = {'local': local, 'remote': remote}
    mock().EmitSignal(OM_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                      [dbus.ObjectPath(path), {DEVICE_IFACE: device.props[DEVICE_IFACE]}])
    log(f'bridge: {path} for {remote}')


def set_connected(device, connected):
    changed = {'Connected': dbus.Boolean(connected, variant_level=1),
               'ServicesResolved': dbus.Boolean(connected, variant_level=1)}
    device.props[DEVICE_IFACE].update(changed)
    emit_changed(device, DEVICE_IFACE, changed)


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'err'))
def BridgeConnect(device, sender=None, ok=None, err=None):
    log(f'Connect {device.path} from {sender}')
    if parked_or_refused('Connect', device.path, ok, err):
        return
    ends = Bridge.devices[device.path]
    if ends['remote'] not in State.apps:
        err(dbus.exceptions.DBusException('no GATT application on the peer', name='org.bluez.Error.Failed'))
        return
    bridge_teardown(device.path)
    link = Link(device.path, str(sender), ends['local'], ends['remote'])
    Bridge.links[device.path] = link
    remote_objects = State.objects.get(ends['remote']) or {}
    services = sorted(p for p, i in remote_objects.items() if SERVICE_IFACE in i)
    for s_index, s_remote in enumerate(services):
        s_path = f'{device.path}/service{s_index:04x}'
        if s_path not in mockobject.objects:
            add_object(s_path, SERVICE_IFACE, {'UUID': variant(remote_objects[s_remote][SERVICE_IFACE]['UUID']),
                                               'Primary': variant(True),
                                               'Device': dbus.ObjectPath(device.path, variant_level=1)}, [])
        chars = sorted(p for p, i in remote_objects.items()
                       if CHRC_IFACE in i and i[CHRC_IFACE].get('Service') == s_remote)
        for c_index, c_remote in enumerate(chars):
            c_path = f'{s_path}/char{c_index:04x}'
            remote_props = remote_objects[c_remote][CHRC_IFACE]
            if c_path not in mockobject.objects:
                add_object(c_path, CHRC_IFACE,
                           {'UUID': variant(remote_props['UUID']), 'Service': dbus.ObjectPath(s_path, variant_level=1),
                            'Value': variant(b'', 'ay'), 'Flags': variant(remote_props.get('Flags', []), 'as'),
                            'MTU': variant(BRIDGE_MTU, 'q')},
                           [(MirrorReadValue, 'ReadValue'), (MirrorWriteValue, 'WriteValue'),
                            (MirrorStartNotify, 'StartNotify'), (MirrorStopNotify, 'StopNotify')])
            link.mirrors[c_path] = c_remote
    set_connected(device, True)
    ok()


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def BridgeDisconnect(device, ok=None, err=None):
    log(f'Disconnect {device.path}')
    bridge_teardown(device.path)
    ok()


def bridge_teardown(device_path):
    link = Bridge.links.pop(device_path, None)
    if link is None:
        return
    for watch in link.watches:
        watch.remove()
    if link.sock is not None:
        link.sock.close()
    for ok, err, _value in link.waiting:
        err(dbus.exceptions.DBusException('not connected', name='org.bluez.Error.NotConnected'))
    if device_path in mockobject.objects:
        set_connected(mockobject.objects[device_path], False)
    log(f'bridge: {device_path} disconnected')


def link_of(chrc_path):
    for link in Bridge.links.values():
        if chrc_path in link.mirrors:
            return link, link.mirrors[chrc_path]
    raise dbus.exceptions.DBusException('not connected', name='org.bluez.Error.NotConnected')


def remote_options(link, options):
    out = {'device': dbus.ObjectPath(device_path_of(link.remote, adapter_address(link.local)))}
    for key in ('offset', 'mtu'):
        if key in options:
            out[key] = options[key]
    return out


@dbus.service.method(CHRC_IFACE, in_signature='a{sv}', out_signature='ay', async_callbacks=('ok', 'err'))
def MirrorReadValue(chrc, options, ok=None, err=None):
    log(f'ReadValue {chrc.path} {options_text(options)}')
    if parked_or_refused('ReadValue', chrc.path, ok, err):
        return
    link, remote = link_of(chrc.path)
    bus().call_async(link.owner, remote, CHRC_IFACE, 'ReadValue', 'a{sv}', (remote_options(link, options),),
                     lambda value: ok(dbus.ByteArray(bytes(value))), err, timeout=CALL_TIMEOUT)


@dbus.service.method(CHRC_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def MirrorStartNotify(chrc, ok=None, err=None):
    log(f'StartNotify {chrc.path}')
    if parked_or_refused('StartNotify', chrc.path, ok, err):
        return
    link, remote = link_of(chrc.path)

    def changed(interface, values, _invalidated):
        if str(interface) == CHRC_IFACE and 'Value' in values and chrc.path in mockobject.objects:
            typed = variant(bytes(values['Value']), 'ay')
            chrc.props[CHRC_IFACE]['Value'] = typed
            emit_changed(chrc, CHRC_IFACE, {'Value': typed})

    link.watches.append(bus().add_signal_receiver(changed, signal_name='PropertiesChanged', dbus_interface=PROPS_IFACE,
                                                  path=remote, bus_name=link.owner))
    bus().call_async(link.owner, remote, CHRC_IFACE, 'StartNotify', '', (), ok, err, timeout=CALL_TIMEOUT)


@dbus.service.method(CHRC_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def MirrorStopNotify(chrc, ok=None, err=None):
    log(f'StopNotify {chrc.path}')
    link, remote = link_of(chrc.path)
    bus().call_async(link.owner, remote, CHRC_IFACE, 'StopNotify', '', (), ok, err, timeout=CALL_TIMEOUT)


@dbus.service.method(CHRC_IFACE, in_signature='aya{sv}', out_signature='', async_callbacks=('ok', 'err'))
def MirrorWriteValue(chrc, value, options, ok=None, err=None):
    log(f'WriteValue {chrc.path} {len(value)}')
    if parked_or_refused('WriteValue', chrc.path, ok, err):
        return
    link, remote = link_of(chrc.path)
    link.waiting.append((ok, err, bytes(value)))
    if link.sock is not None:
        flush_writes(link)
        return
    if link.acquiring:
        return
    link.acquiring = True
    options = {'device': dbus.ObjectPath(device_path_of(link.remote, adapter_address(link.local))),
               'mtu': dbus.UInt16(BRIDGE_MTU), 'link': dbus.String('LE')}

    def acquired(fd, mtu):
        link.acquiring = False
        log(f'AcquireWrite {remote} mtu {int(mtu)}')
        if Bridge.links.get(link.device_path) is not link:
            os.close(fd.take())
            return
        link.sock = socket.socket(fileno=fd.take())
        link.sock.settimeout(CALL_TIMEOUT)
        flush_writes(link)

    def refused(error):
        link.acquiring = False
        waiting, link.waiting = link.waiting, []
        for _ok, write_err, _value in waiting:
            write_err(error)

    bus().call_async(link.owner, remote, CHRC_IFACE, 'AcquireWrite', 'a{sv}', (options,), acquired, refused,
                     timeout=CALL_TIMEOUT)


def flush_writes(link):
    waiting, link.waiting = link.waiting, []
    for ok, err, value in waiting:
        try:
            link.sock.send(value)
        except OSError as e:
            err(dbus.exceptions.DBusException(f'write failed: {e}', name='org.bluez.Error.Failed'))
            continue
        ok()


def on_owner_changed(name, _old, new):
    """A program that leaves the bus takes its links, registrations and
    advertised devices with it."""
    name = str(name)
    if str(new) or not name.startswith(':'):
        return
    for path, link in list(Bridge.links.items()):
        if name in (link.central, link.owner):
            bridge_teardown(path)
    for registry in (State.apps, State.adverts):
        for adapter_path, (owner, _path) in list(registry.items()):
            if owner == name:
                del registry[adapter_path]
                if registry is State.apps:
                    State.objects.pop(adapter_path, None)
                else:
                    bridge_forget(adapter_path)


def bridge_forget(remote):
    for path, ends in list(Bridge.devices.items()):
        if ends['remote'] != remote:
            continue
        del Bridge.devices[path]
        for child in sorted((p for p in mockobject.objects if p.startswith(path + '/')), reverse=True):
            mock().RemoveObject(child)
        interfaces = list(mockobject.objects[path].props.keys())
        mock().RemoveObject(path)
        mock().EmitSignal(OM_IFACE, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), interfaces])
        log(f'bridge: {path} gone')


def adapters():
    return sorted(p for p, o in mockobject.objects.items()
                  if p.startswith('/org/bluez/') and p.count('/') == 3 and ADAPTER_IFACE_NAME in o.props)


def add_adapter(mock_object, name):
    path = bluez5.AddAdapter(mock_object, name, 'quonet-test')
    adapter = mockobject.objects[path]
    # Behind the real BlueZ's answers for a property it does not have.
    adapter.props.setdefault(GATT_MANAGER_IFACE, {})
    adapter.props.setdefault(ADV_MANAGER_IFACE, {})
    install_adapter_methods(adapter)
    for iface, fn in ((GATT_MANAGER_IFACE, RegisterApplication), (GATT_MANAGER_IFACE, UnregisterApplication),
                      (ADV_MANAGER_IFACE, RegisterAdvertisement), (ADV_MANAGER_IFACE, UnregisterAdvertisement)):
        adapter.methods.setdefault(iface, {})[fn.__name__] = (fn._dbus_in_signature, fn._dbus_out_signature, '', fn)
    return path


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='o')
def AddBluezAdapter(self, name):
    path = add_adapter(self, str(name))
    log(f'AddBluezAdapter {path}')
    return dbus.ObjectPath(path)



def load(mock_object, parameters):
    mockobject.objects['/'] = mock_object
    if not getattr(mockobject.DBusMockObject.Get, '_like_bluez', False):
        get = dbus.service.method(PROPS_IFACE, in_signature='ss', out_signature='v')(
            _get_like_bluez(mockobject.DBusMockObject.Get))
        get._like_bluez = True
        mockobject.DBusMockObject.Get = get
    bluez5.load(mock_object, parameters)
    for name in parameters.get('adapters', ['hci0']):
        add_adapter(mock_object, name)
    mock_object.connection.add_signal_receiver(on_properties_changed, signal_name='PropertiesChanged',
                                               dbus_interface=PROPS_IFACE, path_keyword='path',
                                               sender_keyword='sender')
    mock_object.connection.add_signal_receiver(on_owner_changed, signal_name='NameOwnerChanged',
                                               dbus_interface='org.freedesktop.DBus', bus_name='org.freedesktop.DBus')
