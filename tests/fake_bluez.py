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
SetMode also takes the central calls (SetDiscoveryFilter, StartDiscovery,
Connect, ReadValue, WriteValue, StartNotify) and the mode "refuse-at:N"
(the N-th call from now on is refused, the others answered). Every call of
a remote device or of discovery is logged with its object path.
"""

import json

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
    app = None        # (owner, root path)
    objects = None    # plain-JSON form of GetManagedObjects
    advert = None     # (owner, path)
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
def RegisterApplication(_adapter, root, options, sender=None, ok=None, err=None):
    log(f'RegisterApplication {root} {json.dumps(plain(options))} from {sender}')
    if held_back('RegisterApplication', 'application', ok, err):
        return

    # Like BlueZ, read the application's objects before answering.
    def got(objects):
        State.app = (str(sender), str(root))
        State.objects = plain(objects)
        log(f'GetManagedObjects {root} -> {json.dumps(State.objects, sort_keys=True)}')
        ok()

    def failed(error):
        log(f'GetManagedObjects {root} failed: {error.get_dbus_name()}')
        err(dbus.exceptions.DBusException('no objects', name='org.bluez.Error.Failed'))

    bus().call_async(sender, root, OM_IFACE, 'GetManagedObjects', '', (), got, failed, timeout=CALL_TIMEOUT)


@dbus.service.method(GATT_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def UnregisterApplication(_adapter, root, sender=None):
    log(f'UnregisterApplication {root} from {sender}')
    if State.app is None or State.app != (str(sender), str(root)):
        raise dbus.exceptions.DBusException('not registered', name='org.bluez.Error.DoesNotExist')
    State.app = None


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='oa{sv}', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'err'))
def RegisterAdvertisement(_adapter, path, options, sender=None, ok=None, err=None):
    log(f'RegisterAdvertisement {path} {json.dumps(plain(options))} from {sender}')
    if held_back('RegisterAdvertisement', 'advertisement', ok, err):
        return
    State.advert = (str(sender), str(path))
    ok()


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def UnregisterAdvertisement(_adapter, path, sender=None):
    log(f'UnregisterAdvertisement {path} from {sender}')
    if State.advert is None or State.advert != (str(sender), str(path)):
        raise dbus.exceptions.DBusException('not registered', name='org.bluez.Error.DoesNotExist')
    State.advert = None


def app_call(path, iface, method, signature, args):
    if State.app is None:
        raise dbus.exceptions.DBusException('no application', name='org.bluez.Error.DoesNotExist')
    return bus().call_blocking(State.app[0], path, iface, method, signature, args, timeout=CALL_TIMEOUT)


def characteristic(uuid):
    for path, interfaces in (State.objects or {}).items():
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
    return json.dumps(State.objects)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='s')
def AdvertProps(_self):
    if State.advert is None:
        raise dbus.exceptions.DBusException('no advertisement', name='org.bluez.Error.DoesNotExist')
    props = bus().call_blocking(State.advert[0], State.advert[1], PROPS_IFACE, 'GetAll', 's', (ADV_IFACE,),
                                timeout=CALL_TIMEOUT)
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


def load(mock_object, parameters):
    mockobject.objects['/'] = mock_object
    if not getattr(mockobject.DBusMockObject.Get, '_like_bluez', False):
        get = dbus.service.method(PROPS_IFACE, in_signature='ss', out_signature='v')(
            _get_like_bluez(mockobject.DBusMockObject.Get))
        get._like_bluez = True
        mockobject.DBusMockObject.Get = get
    bluez5.load(mock_object, parameters)
    bluez5.AddAdapter(mock_object, 'hci0', 'quonet-test')
    adapter = mockobject.objects[ADAPTER_PATH]
    # Behind the real BlueZ's answers for a property it does not have.
    adapter.props.setdefault(GATT_MANAGER_IFACE, {})
    adapter.props.setdefault(ADV_MANAGER_IFACE, {})
    install_adapter_methods(adapter)
    for iface, fn in ((GATT_MANAGER_IFACE, RegisterApplication), (GATT_MANAGER_IFACE, UnregisterApplication),
                      (ADV_MANAGER_IFACE, RegisterAdvertisement), (ADV_MANAGER_IFACE, UnregisterAdvertisement)):
        adapter.methods.setdefault(iface, {})[fn.__name__] = (fn._dbus_in_signature, fn._dbus_out_signature, '', fn)
    mock_object.connection.add_signal_receiver(on_properties_changed, signal_name='PropertiesChanged',
                                               dbus_interface=PROPS_IFACE, path_keyword='path',
                                               sender_keyword='sender')
